#include "threads.hpp"

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

namespace orlix_mail::util {

std::string thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = kMax;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

Result<std::thread> start_thread(std::string name, std::move_only_function<void()> body) {
  try {
    return std::thread([name = thread_name(name), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

std::string stopped_sentence(const std::string& reason) {
  return fmt::format("The mail service stopped: {}", reason);
}

}  // namespace orlix_mail::util
