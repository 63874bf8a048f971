// Small helpers shared by the sync, the flush and the watchers.
#pragma once

#include <string>

#include <fmt/format.h>

#include "orlix_mail/json.hpp"
#include "orlix_mail/result.hpp"

namespace orlix_mail::service::sync_detail {

// A store error as the user reads it.
template <class T>
Result<T> local(Result<T> r) {
  if (r) return r;
  return fail(fmt::format("The local copy of your mail could not be read: {}", r.error()));
}

inline json::Value changed_payload(const std::string& account) {
  return json::Value::object({{"account", json::Value::string(account)}});
}

}  // namespace orlix_mail::service::sync_detail
