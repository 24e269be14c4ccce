# Third-party libraries from Debian's packages (see scripts/debian-packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(LIBAVCODEC REQUIRED IMPORTED_TARGET libavcodec)
pkg_check_modules(LIBAVUTIL REQUIRED IMPORTED_TARGET libavutil)

# websocketpp is header-only and ships no CMake package in Debian.
find_path(WEBSOCKETPP_INCLUDE_DIR websocketpp/client.hpp REQUIRED)
if(NOT TARGET sonvia::websocketpp)
    add_library(sonvia_websocketpp INTERFACE)
    target_include_directories(sonvia_websocketpp SYSTEM INTERFACE "${WEBSOCKETPP_INCLUDE_DIR}")
    target_link_libraries(sonvia_websocketpp INTERFACE Boost::boost OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
    # websocketpp 0.8 still uses std::auto_ptr style helpers that newer Boost warns about.
    target_compile_definitions(sonvia_websocketpp INTERFACE _WEBSOCKETPP_CPP11_STL_)
    add_library(sonvia::websocketpp ALIAS sonvia_websocketpp)
endif()
