// An answer's body read into memory up to a bound its caller chooses: the record and a write
// callback of libcurl's shape, so that this library needs no libcurl header. Hand
// `BoundedBody::write` to CURLOPT_WRITEFUNCTION and the record to CURLOPT_WRITEDATA. A body that
// passes the bound ends the transfer (the callback takes none of the chunk that passes it, which
// libcurl reads as a write error) and is marked so that the caller can say so; nothing of it is
// kept, so a cut body can never be read as the whole.
#pragma once

#include <cstddef>
#include <string>

namespace orlix_base {

class BoundedBody {
 public:
  explicit BoundedBody(std::size_t bound) : bound_(bound) {}

  // Takes `size * count` bytes at `data` into the BoundedBody at `record`; answers how many it
  // took: all of them, or 0 once the body would pass its bound.
  static std::size_t write(char* data, std::size_t size, std::size_t count, void* record);

  // The body so far; empty once it passed the bound.
  const std::string& text() const { return text_; }
  // Whether the body passed the bound.
  bool over() const { return over_; }
  std::size_t bound() const { return bound_; }

 private:
  std::size_t bound_;
  std::string text_;
  bool over_ = false;
};

}  // namespace orlix_base
