// The HTTP transport (platform/http.h over libcurl) against real servers: what goes out,
// trust, time-outs, cancellation in flight, a reader slower than the network, and the
// connection cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "launcher/net/http_client.h"
#include "platform/http.h"
#include "tests/integration/net_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/waiting.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads a whole body in blocks of `block` bytes, sleeping `pause` after each read.
struct WholeBody {
  // Holds what arrived before a failure as well, so a body that was cut short can still be
  // examined.
  std::string Bytes;
  // Empty when the body was read to its regular end.
  std::optional<Error> Failure;
};
// Reuses one buffer for all reads and stops at the first failure or at the end of the body,
// whichever a read reports first. No pause follows the last read.
WholeBody readAll(platform::HTTPResponse& response, size_t block,
                  std::chrono::milliseconds pause = 0ms) {
  WholeBody out;
  std::vector<std::byte> buffer(block);
  for (;;) {
    platform::BodyRead got = response.read(buffer);
    // The bytes are taken before Failure and End are looked at, so data that arrives together with
    // either of them is not lost.
    out.Bytes.append(reinterpret_cast<const char*>(buffer.data()), got.Count);
    if (got.Failure) {
      out.Failure = got.Failure;
      return out;
    }
    if (got.End) return out;
    if (pause > 0ms) std::this_thread::sleep_for(pause);
  }
}

// Leaves every other setting at its default; tests that need short time-outs change them on the
// returned copy.
platform::HTTPClientSettings trusting(const TestCA& ca) {
  platform::HTTPClientSettings s;
  s.ExtraCAFile = ca.caFile();
  return s;
}

class TransportTest : public NetTest {
 protected:
  TestCA ca;
  // Must stay below `ca`: members are built in the order of their declaration, and the server is
  // constructed from the authority. Destruction runs the other way, so the authority outlives the
  // server.
  FaultServer fault{ca};
};

TEST_F(TransportTest, RequestCarriesOnlyTheLauncherHeaders) {
  UpdateServerClient client =
      makeHTTPClient({.BaseURL = fault.url(""), .ExtraCAFile = ca.caFile()});
  auto response = httpGet(client, fault.url("headers"), launcherContext());
  ASSERT_TRUE(response) << response.error().text();
  WholeBody body = readAll(**response, 4096);
  ASSERT_FALSE(body.Failure);

  std::vector<std::string> lines;
  size_t start = 0;
  while (start < body.Bytes.size()) {
    size_t end = body.Bytes.find('\n', start);
    lines.push_back(body.Bytes.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin() + 1, lines.end());
  std::vector<std::string> expected = {
      "GET /headers HTTP/1.1",
      "Accept-Encoding: gzip",
      "Cache-Control: no-cache",
      "Host: " + loopbackHost() + ":" + std::to_string(fault.httpsPort()),
      "User-Agent: Lumenfall-PatchClient/1.0.13",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(TransportTest, OnlyATrustedCertificateIsAccepted) {
  TestCA stranger;
  FaultServer untrusted(stranger);
  struct Case {
    std::string name;
    std::string caFile;
    bool accepted;
  } cases[] = {
      {"the server's authority trusted", stranger.caFile(), true},
      {"another authority trusted", ca.caFile(), false},
      {"only the system store", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Schannel under Wine takes any certificate when no authority file is named; only a
    // real Windows machine shows the system store refusing a stranger.
    if (kWindows && c.caFile.empty()) continue;
    platform::HTTPClientSettings settings;
    settings.ExtraCAFile = c.caFile;
    auto client = platform::newHTTPClient(settings);
    const std::string target = "/bytes?n=10&seed=" + std::to_string(&c - cases);
    auto response = client->get(untrusted.url(target.substr(1)), launcherContext());
    EXPECT_EQ(response.has_value(), c.accepted);
    if (!response) {
      EXPECT_NE(response.error().text().find("certificate"), std::string::npos)
          << response.error().text();
    }
    // A refused handshake never lets a request through.
    EXPECT_EQ(untrusted.requestCount(target), c.accepted ? 1 : 0);
  }
}

TEST_F(TransportTest, StatusTextsAsReceived) {
  // Nothing is written into this folder, so nginx has no missing.bin to serve and answers 404.
  TempDir root;
  NginxServer nginx(ca, root.path());
  auto client = platform::newHTTPClient(trusting(ca));
  struct Case {
    std::string url;
    int code;
    std::string status;
    std::string version;
  } cases[] = {
      {fault.url("status?code=404"), 404, "404 Not Found", "1.1"},
      {fault.url("status?code=500"), 500, "500 Internal Server Error", "1.1"},
      // HTTP/2 has no reason phrase: the standard one stands in.
      {nginx.url("missing.bin"), 404, "404 Not Found", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = client->get(c.url, launcherContext());
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ((*response)->statusCode(), c.code);
    EXPECT_EQ((*response)->status(), c.status);
    EXPECT_EQ((*response)->protocolVersion(), c.version);
  }
}

TEST_F(TransportTest, RedirectIsHandedBackWithItsAbsoluteTarget) {
  auto client = platform::newHTTPClient(trusting(ca));
  auto response = client->get(fault.url("chain/3"), launcherContext());
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ((*response)->statusCode(), 302);
  EXPECT_EQ((*response)->redirectURL(), fault.url("chain/2"));
  // The transport only reports the redirect. Following it, with the limit and the protocol check,
  // is left to httpGet, so the server must not have seen the next target.
  EXPECT_EQ(fault.requestCount("/chain/2"), 0);
}

TEST_F(TransportTest, TimeOutsBeforeTheResponseHeader) {
  // Only the phase under test has a short limit: the phases before it (connecting, and the
  // handshake, slow in a sanitizer build) have minutes, so they never run out first.
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds platform::HTTPClientSettings::*limit;
    std::string text;
  } cases[] = {
      {"no TLS handshake",
       "https://" + loopbackHost() + ":" + std::to_string(fault.stallPort()) + "/x",
       &platform::HTTPClientSettings::TLSHandshakeTimeout,
       "the TLS handshake timed out after 300 ms"},
      {"no response header", fault.url("hang"),
       &platform::HTTPClientSettings::ResponseHeaderTimeout,
       "waiting for the response header timed out after 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HTTPClientSettings settings = trusting(ca);
    settings.ConnectTimeout = 5min;
    settings.TLSHandshakeTimeout = 5min;
    settings.ResponseHeaderTimeout = 5min;
    settings.*c.limit = 300ms;
    auto client = platform::newHTTPClient(settings);
    auto started = Clock::now();
    auto response = client->get(c.url, launcherContext());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), c.text);
    EXPECT_TRUE(response.error().is(ErrorKind::TimedOut));
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_LT(Clock::now() - started, scaled(30s));  // the limit, not the others' minutes
  }
}

TEST_F(TransportTest, ABodyThatStopsFailsAReaderThatStopsDoesNot) {
  platform::HTTPClientSettings settings = trusting(ca);
  settings.BodyStallTimeout = 300ms;
  auto client = platform::newHTTPClient(settings);

  // The server goes quiet for a minute after its first bytes: the read ends long before.
  auto quiet = client->get(fault.url("slow?n=100&chunk=10&delay=60000"), launcherContext());
  ASSERT_TRUE(quiet) << quiet.error().text();
  auto started = Clock::now();
  WholeBody cut = readAll(**quiet, 1000);
  ASSERT_TRUE(cut.Failure);
  EXPECT_EQ(cut.Failure->text(), "waiting for the body timed out after 300 ms");
  EXPECT_TRUE(cut.Failure->is(ErrorKind::TimedOut));
  EXPECT_LT(Clock::now() - started, scaled(10s));

  // The reader goes quiet for twice the limit while the server would send on: the paused
  // transfer is the reader's silence, not the server's. The server must keep up whenever
  // the reader reads, so this limit has room for a loaded machine.
  platform::HTTPClientSettings patient = trusting(ca);
  patient.BodyStallTimeout = scaled(std::chrono::milliseconds(1000));
  auto patientClient = platform::newHTTPClient(patient);
  constexpr size_t kSize = 16 << 20;
  auto held = patientClient->get(fault.url("bytes?n=" + std::to_string(kSize) + "&seed=3"),
                                 launcherContext());
  ASSERT_TRUE(held) << held.error().text();
  std::vector<std::byte> first(1000);
  platform::BodyRead r = (*held)->read(first);
  ASSERT_FALSE(r.Failure) << r.Failure->text();
  std::this_thread::sleep_for(2 * patient.BodyStallTimeout);
  WholeBody rest = readAll(**held, 524288);
  ASSERT_FALSE(rest.Failure) << rest.Failure->text();
  EXPECT_EQ(r.Count + rest.Bytes.size(), kSize);
}

TEST_F(TransportTest, CancellationAbortsARequestInFlight) {
  auto client = platform::newHTTPClient(trusting(ca));
  // The cancellation comes once the request is where the case says: the server has it
  // and never answers, or the first body bytes are read (the rest would take 100 s).
  struct Case {
    std::string name;
    std::string target;
    bool inBody;
  } cases[] = {
      {"waiting for the header", "hang", false},
      {"during the body", "slow?n=1000000&chunk=1000&delay=100", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context context = Context::cancellable();
    std::atomic<bool> bodyBegun{false}, over{false};
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
      (void)eventually([&] {
        return over || (c.inBody ? bodyBegun.load() : fault.requestCount("/" + c.target) > 0);
      }, 60s);
      cancelledAt = Clock::now();
      context.cancel();
    });
    std::optional<Error> failure;
    auto response = client->get(fault.url(c.target), context);
    if (!response) {
      failure = response.error();
    } else {
      std::vector<std::byte> first(1000);
      platform::BodyRead r = (*response)->read(first);
      bodyBegun = true;
      failure = r.Failure ? r.Failure : readAll(**response, 524288).Failure;
    }
    auto returnedAt = Clock::now();
    over = true;
    canceller.join();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(isCancelled(*failure)) << failure->text();
    EXPECT_LT(returnedAt - cancelledAt, scaled(5s));
  }
  // A cancelled context sends nothing at all.
  Context done = Context::cancellable();
  done.cancel();
  auto response = client->get(fault.url("bytes?n=1&seed=9"), done);
  ASSERT_FALSE(response);
  EXPECT_TRUE(isCancelled(response.error()));
  EXPECT_EQ(fault.requestCount("/bytes?n=1&seed=9"), 0);
}

TEST_F(TransportTest, SlowReaderGetsEveryByteInOrder) {
  // 24 MiB outrun the reader, so the transfer is paused and resumed many times: over
  // HTTP/1.1, over HTTP/2, and over HTTP/2 with gzip decoding in between.
  constexpr size_t kSize = 24 << 20;
  // The seed 5 has to match seed=5 in the fault server's URL below, since both sides generate the
  // same pattern from it.
  const std::string binary = patternBytes(kSize, 5);
  std::string text;
  for (uint64_t i = 0; text.size() < kSize; ++i) {
    // The multiplication scatters the numbers, giving 0, 7919, 15838 and so on, wrapping at 100003
    // (i = 13 gives 2944), so neighbouring lines differ by more than a counter. The loop adds
    // whole lines, so the text can end slightly above kSize.
    text += "{\"path\": \"data/" + std::to_string(i * 7919 % 100003) + ".bin\"},\n";
  }
  TempDir root;
  writeFile(root / "big.bin", binary);
  writeFile(root / "big.json", text);
  NginxServer nginx(ca, root.path());
  auto client = platform::newHTTPClient(trusting(ca));
  struct Case {
    std::string url;
    // A reference, so the table does not copy bodies of 24 MiB; `binary` and `text` have to
    // outlive it.
    const std::string& expected;
    std::string version;
    bool gzip;
  } cases[] = {
      {fault.url("bytes?n=" + std::to_string(kSize) + "&seed=5"), binary, "1.1", false},
      {nginx.url("big.bin"), binary, "2", false},
      {nginx.url("big.json"), text, "2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = client->get(c.url, launcherContext());
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ((*response)->protocolVersion(), c.version);
    EXPECT_EQ((*response)->header("Content-Encoding").has_value(), c.gzip);
    // Read the first few blocks slowly, then at full speed.
    std::string got;
    std::vector<std::byte> buffer(300'000);
    for (int i = 0; i < 5; ++i) {
      // Sleeping before the read lets the sender get ahead; five rounds hold the transfer back for
      // at least 750 ms.
      std::this_thread::sleep_for(150ms);
      platform::BodyRead r = (*response)->read(buffer);
      ASSERT_FALSE(r.Failure);
      // A read may fill only part of the buffer, so only r.Count bytes are valid.
      got.append(reinterpret_cast<const char*>(buffer.data()), r.Count);
    }
    WholeBody rest = readAll(**response, 524288, 1ms);
    ASSERT_FALSE(rest.Failure) << rest.Failure->text();
    got += rest.Bytes;
    // The sizes are compared first because they give a readable message; the contents are then
    // compared without printing them.
    ASSERT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected);
  }
}

TEST_F(TransportTest, ConnectionsAreReusedAndClosedWhenIdle) {
  platform::HTTPClientSettings settings = trusting(ca);
  settings.IdleConnectionTimeout = 1s;
  auto client = platform::newHTTPClient(settings);
  auto peer = [&] {
    auto response = client->get(fault.url("peer"), launcherContext());
    if (!response) return std::string("error: ") + response.error().text();
    return readAll(**response, 64).Bytes;
  };
  std::string first = peer();
  EXPECT_EQ(peer(), first);
  EXPECT_EQ(fault.openTLSConnections(), 1);
  // Closed by the client once idle for its second; the server would wait 30 s.
  auto idle = Clock::now();
  EXPECT_TRUE(eventually([&] { return fault.openTLSConnections() == 0; }, 60s));
  EXPECT_LT(Clock::now() - idle, 25s);
  EXPECT_NE(peer(), first);
}

TEST_F(TransportTest, AbandonedBodyIsNotReadOn) {
  // The reader stops after its bytes: the rest (endless from the fault server, 16 MiB from
  // nginx) must not keep it, and the client goes on working afterwards.
  TempDir root;
  writeFile(root / "big.bin", patternBytes(16 << 20));
  NginxServer nginx(ca, root.path());
  auto client = platform::newHTTPClient(trusting(ca));
  struct Case {
    std::string url;
    std::string next;
  } cases[] = {
      {fault.url("extra?n=1000"), fault.url("bytes?n=3")},
      {nginx.url("big.bin"), nginx.url("big.bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto started = Clock::now();
    {
      auto response = client->get(c.url, launcherContext());
      ASSERT_TRUE(response) << response.error().text();
      std::vector<std::byte> buffer(1000);
      platform::BodyRead r = (*response)->read(buffer);
      EXPECT_EQ(r.Count, 1000u);
    }
    EXPECT_LT(Clock::now() - started, scaled(8s));  // the endless body lasts a minute
    auto again = client->get(c.next, launcherContext());
    ASSERT_TRUE(again) << again.error().text();
    std::vector<std::byte> buffer(3);
    EXPECT_EQ((*again)->read(buffer).Count, 3u);
  }
}

TEST_F(TransportTest, AServerGetsAFewConnectionsUnlessItMultiplexes) {
  // Sixteen readers at once, each through to the end of a body larger than the receive
  // queue, so that the transfers overlap. A server that speaks only HTTP/1.1 sees at most
  // the few connections of the limit; one that speaks HTTP/2 sees one.
  TempDir root;
  const std::string body = patternBytes(6 << 20);
  writeFile(root / "six.bin", body);
  const platform::HTTPClientSettings settings = trusting(ca);
  struct Case {
    std::string name;
    bool http2;
    std::string protocol;
    size_t most;
  } cases[] = {
      {"HTTP/1.1", false, "1.1", size_t(settings.MaxConnectionsPerServer)},
      {"HTTP/2", true, "2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NginxServer nginx(ca, root.path(), {.ServerConfig = "", .HTTP2 = c.http2});
    auto client = platform::newHTTPClient(settings);
    constexpr int kReaders = 16;
    std::vector<std::string> outcomes(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        auto response = client->get(nginx.url("six.bin"), launcherContext());
        if (!response) {
          outcomes[i] = "error: " + response.error().text();
          return;
        }
        WholeBody got = readAll(**response, 256 << 10);
        if (got.Failure) {
          outcomes[i] = "error: " + got.Failure->text();
        } else if ((*response)->protocolVersion() != c.protocol) {
          outcomes[i] = "over HTTP/" + (*response)->protocolVersion();
        } else {
          outcomes[i] = got.Bytes == body ? "ok" : "other bytes";
        }
      });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), kReaders)
        << ::testing::PrintToString(outcomes);
    EXPECT_LE(nginx.connectionsLogged(), c.most) << nginx.accessLog();
    EXPECT_GE(nginx.connectionsLogged(), 1u);
  }
}

TEST_F(TransportTest, TimeWaitingForAConnectionIsNotTheServers) {
  // One connection for the server: a request waits while another holds it for longer than
  // the limits to connect and to the response header, and then runs within them.
  TempDir root;
  writeFile(root / "small.bin", "small");
  // Far larger than what the receive queue and the sockets hold: its transfer stays busy
  // while nobody reads. Sparse, so it costs no disk.
  writeFile(root / "huge.bin", "");
  std::filesystem::resize_file(root / "huge.bin", uintmax_t{1} << 30);
  NginxServer nginx(ca, root.path(), {.ServerConfig = "", .HTTP2 = false});
  platform::HTTPClientSettings settings = trusting(ca);
  settings.MaxConnectionsPerServer = 1;
  settings.ConnectTimeout = 500ms;
  settings.ResponseHeaderTimeout = 500ms;
  auto client = platform::newHTTPClient(settings);

  auto holder = client->get(nginx.url("huge.bin"), launcherContext());
  ASSERT_TRUE(holder) << holder.error().text();
  std::atomic<bool> answered = false;
  std::string outcome;
  std::thread waiter([&] {
    auto response = client->get(nginx.url("small.bin"), launcherContext());
    outcome = response ? readAll(**response, 64).Bytes : "error: " + response.error().text();
    answered = true;
  });
  // No event shows a request that waits for a connection: the pause, three times either
  // limit, gives one that does not wait the time to be answered or to fail.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(answered) << outcome;     // the only connection is still taken
  holder->reset();                       // gives it up
  waiter.join();
  EXPECT_EQ(outcome, "small");
}

}  // namespace
}  // namespace lum::test
