/*
 * Implements header lookup and editing, cached query parsing, route values and status phrases.
 * Headers and path values are linear scans over vectors of pairs, which keep insertion order. The
 * string views returned by the lookups point into those vectors, so they must not be used after
 * the container changes.
 */
#include "http/types.h"

#include <algorithm>

#include <boost/beast/http/status.hpp>

namespace zelvora::http {

const Error ErrBodyTooLarge = Error::New("http: request body too large");

bool ValidToken(std::string_view s) {
  // An empty name would pass the loop untested.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removing first leaves exactly one field, placed at the end even if the old one stood earlier.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

const Values& Request::QueryValues() const {
  // Parsed on first use and kept, so a later change to url.raw_query is not seen.
  if (!query_) query_ = ParseQuery(url.raw_query);
  return *query_;
}

std::string Request::Query(std::string_view name) const { return QueryValues().Get(name); }

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  // Overwriting in place keeps names unique; unlike header names they compare case-sensitively.
  for (auto& [k, v] : path_values) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values.emplace_back(std::move(name), std::move(value));
}

std::string_view StatusText(int status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast answers unknown codes with this placeholder, which must not reach callers as a phrase.
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

}  // namespace zelvora::http
