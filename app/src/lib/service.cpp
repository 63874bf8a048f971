#include "lib/service.hpp"

namespace orlixmail {

orlix_mail::Status open_service(const webshell::AppHandle&, const std::filesystem::path&) {
  // The mail service joins here once it exists; until then nothing is opened.
  return {};
}

}  // namespace orlixmail
