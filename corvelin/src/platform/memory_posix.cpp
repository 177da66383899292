// Anonymous memory mappings: memory that goes back to the system as soon as it is unmapped.
#include <sys/mman.h>

#include "platform/env.hpp"

namespace corvelin::platform {

std::uint8_t* map_anonymous(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return data == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(data);
}

void unmap_anonymous(std::uint8_t* data, std::size_t bytes) noexcept {
  // Fails only for arguments that map_anonymous never gave out.
  if (data != nullptr) ::munmap(data, bytes);
}

}  // namespace corvelin::platform
