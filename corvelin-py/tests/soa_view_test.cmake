# soa_view_test: the record views (src/soa*.cpp) are plain C++ without Python, so they are
# tested as a GoogleTest executable in every build, with or without the extension module.
find_package(GTest REQUIRED)
file(GLOB CORVELIN_SOA_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../src/soa*.cpp)
add_executable(soa_view_test ${CMAKE_CURRENT_LIST_DIR}/soa_view_test.cpp ${CORVELIN_SOA_SOURCES})
target_include_directories(soa_view_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(soa_view_test PRIVATE corvelin corvelin_test_support GTest::gtest_main)
add_test(NAME soa_view_test COMMAND soa_view_test)
