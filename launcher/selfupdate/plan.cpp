/*
 * Turns a selfPlan into JSON text and back. Encoding appends the members by hand in a fixed order,
 * while decoding parses the text with simdjson and sends each known member by name to
 * decodeInteger or decodeString, which write straight into the plan being built. The first member
 * that fails ends the decoding, so no partly decoded plan is returned.
 */
#include "launcher/selfupdate/plan.h"

#include <simdjson.h>

#include <fmt/format.h>

#include "launcher/base/text.h"

namespace lum {

namespace {

bool sameName(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

Result<void> undecodable(std::string_view what) {
  return std::unexpected(errorf("plan.json: {}", what));
}

Result<void> decodeInteger(simdjson::dom::element value, int64_t& field) {
  if (value.is_null()) return ok();
  // simdjson gives integers above the signed range the type UINT64 and numbers such as 1.0 or 1e3
  // the type DOUBLE, so this one test turns them away.
  if (value.type() != simdjson::dom::element_type::INT64) {
    return undecodable("number field is not a signed 64-bit integer");
  }
  field = value.get_int64().value_unsafe();
  return ok();
}

Result<void> decodeString(simdjson::dom::element value, std::string& field) {
  if (value.is_null()) return ok();
  if (value.type() != simdjson::dom::element_type::STRING) {
    return undecodable("text field is not a string");
  }
  // Copied because the view points into the parser's memory, which ends with decodeSelfPlan.
  field = std::string(value.get_string().value_unsafe());
  return ok();
}

}  // namespace

std::string encodeSelfPlan(const selfPlan& plan) {
  std::string out = fmt::format("{{\"Parent\":{},\"SHA\":", plan.Parent);
  appendJSONString(out, plan.SHA);
  out += fmt::format(",\"Size\":{},\"Version\":", plan.Size);
  appendJSONString(out, plan.Version);
  out += ",\"Nonce\":";
  appendJSONString(out, plan.Nonce);
  out += ",\"OldSHA\":";
  appendJSONString(out, plan.OldSHA);
  out += fmt::format(",\"OldSize\":{}}}", plan.OldSize);
  return out;
}

Result<selfPlan> decodeSelfPlan(std::string_view document) {
  simdjson::dom::parser parser;
  // The copy adds the spare bytes that simdjson may read past the end.
  simdjson::padded_string padded(document);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
    return std::unexpected(Error("plan.json: invalid JSON"));
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    return std::unexpected(Error("plan.json: not an object"));
  }
  selfPlan plan;
  // Absent members raise no error: {} yields a plan of zeros and empty strings, so callers must
  // check the values themselves.
  for (simdjson::dom::key_value_pair member : object) {
    std::string_view name = member.key;
    Result<void> decoded = ok();
    if (sameName(name, "Parent")) decoded = decodeInteger(member.value, plan.Parent);
    else if (sameName(name, "SHA")) decoded = decodeString(member.value, plan.SHA);
    else if (sameName(name, "Size")) decoded = decodeInteger(member.value, plan.Size);
    else if (sameName(name, "Version")) decoded = decodeString(member.value, plan.Version);
    else if (sameName(name, "Nonce")) decoded = decodeString(member.value, plan.Nonce);
    else if (sameName(name, "OldSHA")) decoded = decodeString(member.value, plan.OldSHA);
    else if (sameName(name, "OldSize")) decoded = decodeInteger(member.value, plan.OldSize);
    if (!decoded) return std::unexpected(decoded.error());
  }
  return plan;
}

}  // namespace lum
