// SharedMmapBytes: a shared handle to a byte range of a database's read-only memory map.
//
// Copies share one reference to the map, which stays mapped until the last handle (of any
// database object or molecule view) is dropped. Immutable; safe to use from any thread.
#pragma once

#include <cstddef>
#include <memory>

#include "corvelin/bytes.hpp"

namespace corvelin::storage {

class SharedMmapBytes {
 public:
  // REQUIRES: `range` lies inside memory that `owner` keeps alive (the mapped file).
  SharedMmapBytes(std::shared_ptr<const void> owner, ByteSpan range)
      : owner_(std::move(owner)), range_(range) {}

  ByteSpan bytes() const { return range_; }
  std::size_t size() const { return range_.size(); }

 private:
  std::shared_ptr<const void> owner_;
  ByteSpan range_;
};

}  // namespace corvelin::storage
