# Helpers shared by every CMakeLists.txt of the project.

set(SONVIA_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")
get_filename_component(SONVIA_ROOT "${SONVIA_ROOT}" ABSOLUTE)

# sonvia_add_library(<target> <sources...>)
# A static library of one subsystem: position-independent, hidden visibility (each plug-in bundle
# keeps its own copy of every process-wide state), C++17, the repository root as include folder.
function(sonvia_add_library target)
    add_library(${target} STATIC ${ARGN})
    set_target_properties(${target} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        CXX_VISIBILITY_PRESET hidden
        C_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    target_compile_features(${target} PUBLIC cxx_std_17)
    target_include_directories(${target} PUBLIC "${SONVIA_ROOT}")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# sonvia_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [OWN_MAIN] [SERIAL])
# A GoogleTest executable whose tests CTest runs one by one (so `ctest -j` spreads them); SERIAL
# tests run alone (real-time tests whose timing other tests' load would disturb).
# Without OWN_MAIN it links the shared test main of tests/support, which starts JUCE's
# message manager on the main thread (the headless host and the dispatchers need one).
function(sonvia_add_gtest name)
    cmake_parse_arguments(ARG "OWN_MAIN;SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    if(NOT ARG_OWN_MAIN)
        target_link_libraries(${name} PRIVATE sonvia_test_main)
    endif()
    target_compile_options(${name} PRIVATE -Wall -Wextra)
    set(serial FALSE)
    if(ARG_SERIAL)
        set(serial TRUE)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}" RUN_SERIAL ${serial})
endfunction()

# sonvia_add_sanitized_gtests(<base> SOURCES <files...> [LIBS <targets...>] [OWN_MAIN]
#                             [TSAN_OPTIONS <flags...>])
# The same tests twice more: <base>_tsan_test under ThreadSanitizer and <base>_asan_test under
# AddressSanitizer and UBSan. The sources given (tests and the code under test) are compiled
# instrumented; their objects take precedence over the libraries' members of the same names.
function(sonvia_add_sanitized_gtests base)
    cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;LIBS;TSAN_OPTIONS" ${ARGN})
    set(own_main)
    if(ARG_OWN_MAIN)
        set(own_main OWN_MAIN)
    endif()
    sonvia_add_gtest(${base}_tsan_test ${own_main} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
    target_compile_options(${base}_tsan_test PRIVATE -fsanitize=thread -O1 -g ${ARG_TSAN_OPTIONS})
    target_link_options(${base}_tsan_test PRIVATE -fsanitize=thread)
    sonvia_add_gtest(${base}_asan_test ${own_main} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
    target_compile_options(${base}_asan_test PRIVATE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g)
    target_link_options(${base}_asan_test PRIVATE -fsanitize=address,undefined)
endfunction()
