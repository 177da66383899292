#include "corvelin/storage/append.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvelin::storage {
namespace {

// Splits `sizes` into the windows the writer makes, as (last, len) pairs.
std::vector<WindowExtent> windows_of(const std::vector<std::size_t>& sizes, std::size_t limit) {
  std::vector<WindowExtent> out;
  for (std::size_t first = 0; first < sizes.size(); first = out.back().last) {
    out.push_back(window_from(sizes, first, limit));
  }
  return out;
}

TEST(AppendWindowTest, WindowsFollowTheRecords) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<WindowExtent> windows;
  };
  const std::size_t limit = 100;
  for (const Case& c : {
           Case{"empty input", {}, {}},
           Case{"one small record", {7}, {{1, 7}}},
           Case{"records that fit exactly", {40, 60, 30, 70}, {{2, 100}, {4, 100}}},
           Case{"the last window is what is left", {50, 50, 50}, {{2, 100}, {3, 50}}},
           Case{"a record of the window's size is alone",
                {100, 1, 100},
                {{1, 100}, {2, 1}, {3, 100}}},
           Case{"records above the window each alone",
                {250, 101, 3, 4, 300},
                {{1, 250}, {2, 101}, {4, 7}, {5, 300}}},
           Case{"a record that does not fit starts the next window",
                {10, 95, 10},
                {{1, 10}, {2, 95}, {3, 10}}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_of(c.sizes, limit), c.windows);
  }
}

}  // namespace
}  // namespace corvelin::storage
