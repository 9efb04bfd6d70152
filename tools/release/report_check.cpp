/*
 * Judges a received download report: the signature, read in base 16, is decrypted with the secret
 * report key and compared with the MD5 text of address plus body, and the body is read into named
 * fields for display. Entries are read whatever the signature's outcome, so a report whose
 * signature does not match can still be inspected.
 */
#include "tools/release/report_check.h"

#include <json/json.h>

#include <memory>
#include <set>

#include "common/md5.h"
#include "tools/release/cipher_keys.h"

namespace {

constexpr int kSignatureRadix = 16;

// Strips spaces, CR and LF from both ends; "  ab\r\n" gives "ab" (first 2, last 3, length 2), and
// an all-blank text gives an empty one.
std::string Trimmed(const std::string& text) {
  const char* blanks = " \r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// String values come out without quotes; any other value is written as compact JSON, so the number
// 5 gives "5" and null gives "null".
std::string FieldText(const Json::Value& value) {
  if (value.isString()) return value.asString();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void ReadEntries(const std::string& body, ReportCheck& check) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
    check.bodyProblem = "the body is not JSON: " + Trimmed(errors);
    return;
  }
  if (!root.isArray()) {
    check.bodyProblem = "the body is not a JSON array";
    return;
  }
  for (const Json::Value& entry : root) {
    if (!entry.isObject()) {
      check.bodyProblem = "an entry of the body is not a JSON object";
      // One bad entry voids the whole list, so entries never holds only part of the body.
      check.entries.clear();
      return;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    std::set<std::string> known;
    for (const char* name : kReportFields) {
      known.insert(name);
      fields.emplace_back(name,
                          entry.isMember(name) ? FieldText(entry[name]) : std::string("(missing)"));
    }
    for (const std::string& name : entry.getMemberNames()) {
      if (known.count(name) == 0) fields.emplace_back(name, FieldText(entry[name]));
    }
    check.entries.push_back(std::move(fields));
  }
}

}  // namespace

bool CheckUpgradeReport(const std::string& secretPem, const std::string& address,
                        const std::string& body, const std::string& signature, ReportCheck& check,
                        std::string& why) {
  // Reset first, so no result of an earlier check survives a false return.
  check = ReportCheck();
  std::string digest;
  bool beyondModulus = false;
  if (!DecryptRsaUnits(secretPem, Trimmed(signature), kSignatureRadix, digest, why, &beyondModulus)) {
    // A number the key cannot have made (beyond its modulus) was made with another
    // key: it does not match, as a smaller number by another key does not.
    if (!beyondModulus) return false;
    why.clear();
    digest.clear();
  }
  check.signatureMatches = !beyondModulus && digest == MD5OfText(address + body);
  ReadEntries(body, check);
  return true;
}
