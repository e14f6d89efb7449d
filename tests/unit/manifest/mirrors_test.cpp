// The "mirrors" member: read like every other member, each URL held to the base URL rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/manifest/base_url.h"
#include "launcher/manifest/decode.h"
#include "tests/support/error_text.h"

namespace lum {
namespace {

using test::errorText;

TEST(MirrorsTest, BaseURLRule) {
  struct Case {
    std::string url;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"https://cdn.example.net/lumenfall/", ""},
      {"https://cdn.example.net:8443/a/b/", ""},
      {"https://127.0.0.1:4443/", ""},
      {"https://[::1]:4443/x/", ""},
      {"http://cdn.example.net/lumenfall/", "keine https://-Adresse"},
      {"HTTPS://cdn.example.net/", "keine https://-Adresse"},
      {"ftp://cdn.example.net/", "keine https://-Adresse"},
      {"cdn.example.net/", "keine https://-Adresse"},
      {"", "keine https://-Adresse"},
      {"https://user:secret@cdn.example.net/", "Adresse enthält Zugangsdaten"},
      {"https://user@cdn.example.net/", "Adresse enthält Zugangsdaten"},
      {"https:///lumenfall/", "Adresse ohne Host"},
      {"https://:443/lumenfall/", "Adresse ohne Host"},
      {"https://cdn.example.net", "Pfad der Adresse endet nicht mit /"},
      {"https://cdn.example.net/lumenfall", "Pfad der Adresse endet nicht mit /"},
      {"https://cdn.example.net/a?b=/", "Adresse mit Abfrage oder Fragment"},
      {"https://cdn.example.net/a#/", "Adresse mit Abfrage oder Fragment"},
      {"https://cdn.example.net/a b/", "Adresse enthält unzulässige Zeichen"},
      {"https://cdn.example.net/a\\b/", "Adresse enthält unzulässige Zeichen"},
      {"https://cdn.example.net/a\n/", "Adresse enthält unzulässige Zeichen"},
      {std::string("https://cdn.example.net/a\0/", 27), "Adresse enthält unzulässige Zeichen"},
  };
  for (const Case& c : cases) {
    Result<void> r = validateBaseURL(c.url);
    EXPECT_EQ(errorText(r), c.want) << c.url;
  }
}

std::string manifest(const std::string& mirrors) {
  return R"({"format":1,"gameVersion":"2.0","exe":{"file":"g","size":1,"sha256":")" +
         std::string(64, 'a') + R"("},"resources":[])" + mirrors + "}";
}

TEST(MirrorsTest, MemberReadAndEveryEntryChecked) {
  struct Case {
    std::string name;
    std::string member;
    std::vector<std::string> want;
    std::string error;  // empty: valid
  };
  const std::vector<std::string> two = {"https://a.example/l/", "https://b.example/l/"};
  const Case cases[] = {
      {"absent", "", {}, ""},
      {"in order", R"(,"mirrors":["https://a.example/l/","https://b.example/l/"])", two, ""},
      {"any letter case", R"(,"Mirrors":["https://a.example/l/","https://b.example/l/"])", two, ""},
      {"null", R"(,"mirrors":null)", {}, ""},
      {"empty", R"(,"mirrors":[])", {}, ""},
      {"plain http", R"(,"mirrors":["https://a.example/l/","http://b.example/l/"])", {},
       "mirrors[1]: keine https://-Adresse"},
      {"credentials", R"(,"mirrors":["https://u:p@a.example/l/"])", {},
       "mirrors[0]: Adresse enthält Zugangsdaten"},
      {"empty entry", R"(,"mirrors":[""])", {}, "mirrors[0]: keine https://-Adresse"},
      {"not a list", R"(,"mirrors":"https://a.example/l/")", {},
       "manifest.json ist ungültig: cannot unmarshal string into mirrors of type []string"},
      {"a number in the list", R"(,"mirrors":[1])", {},
       "manifest.json ist ungültig: cannot unmarshal number into mirrors[0] of type string"},
  };
  for (const Case& c : cases) {
    Result<Manifest> m = parseManifest(manifest(c.member));
    EXPECT_EQ(errorText(m), c.error) << c.name;
    if (m) {
      EXPECT_EQ(m->Mirrors, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace lum
