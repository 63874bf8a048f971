#include "orlix_base/bounded_body.hpp"

namespace orlix_base {

std::size_t BoundedBody::write(char* data, std::size_t size, std::size_t count, void* record) {
  auto* body = static_cast<BoundedBody*>(record);
  if (body->over_) return 0;
  const std::size_t room = body->bound_ - body->text_.size();
  // Divided rather than multiplied, so that no size and count can wrap past the check.
  if (size != 0 && count > room / size) {
    body->over_ = true;
    std::string().swap(body->text_);
    return 0;
  }
  body->text_.append(data, size * count);
  return size * count;
}

}  // namespace orlix_base
