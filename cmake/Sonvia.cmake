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

# sonvia_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [OWN_MAIN])
# A GoogleTest executable whose tests CTest runs one by one (so `ctest -j` spreads them).
# Without OWN_MAIN it links the shared test main of tests/support, which starts JUCE's
# message manager on the main thread (the headless host and the dispatchers need one).
function(sonvia_add_gtest name)
    cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    if(NOT ARG_OWN_MAIN)
        target_link_libraries(${name} PRIVATE sonvia_test_main)
    endif()
    target_compile_options(${name} PRIVATE -Wall -Wextra)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}")
endfunction()
