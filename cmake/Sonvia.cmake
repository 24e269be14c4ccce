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

# sonvia_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [OWN_MAIN] [SERIAL] [TIMEOUT <s>])
# A GoogleTest executable whose tests CTest runs one by one (so `ctest -j` spreads them); SERIAL
# tests run alone (real-time tests whose timing other tests' load would disturb). TIMEOUT is the
# most seconds one of its tests may take, 300 unless given (real-time tests that need minutes).
# Without OWN_MAIN it links the shared test main of tests/support, which starts JUCE's
# message manager on the main thread (the headless host and the dispatchers need one).
function(sonvia_add_gtest name)
    cmake_parse_arguments(ARG "OWN_MAIN;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    if(NOT ARG_OWN_MAIN)
        target_link_libraries(${name} PRIVATE sonvia_test_main)
    endif()
    target_compile_options(${name} PRIVATE -Wall -Wextra)
    # An empty value would shift the name-value pairs after it.
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set(properties TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    if(ARG_SERIAL)
        list(APPEND properties RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${properties})
endfunction()

# sonvia_add_tsan_twin(<library>)
# For a library whose code runs on the threads of the ThreadSanitizer tests (network, name lookup,
# HTTP, releaser, talkback watch and test server threads): <library>_tsan, its sources compiled
# once more under ThreadSanitizer as an object library that every *_tsan_test linking <library>
# takes (sonvia_tsan_executable), so each file is compiled instrumented once however many tests use
# it. A test executable takes all of the twin's objects, so no member of <library> itself is pulled
# into its link. Call it in the library's own folder, after its links: the imported targets it
# links (X11, the pkg-config modules) are known there only. Only with the tests, and built only for
# the executables that link it.
function(sonvia_add_tsan_twin lib)
    if(NOT SONVIA_BUILD_TESTS)
        return()
    endif()
    get_target_property(sources ${lib} SOURCES)
    get_target_property(dir ${lib} SOURCE_DIR)
    set(files)
    foreach(source IN LISTS sources)
        if(IS_ABSOLUTE "${source}")
            list(APPEND files "${source}")
        else()
            list(APPEND files "${dir}/${source}")
        endif()
    endforeach()
    add_library(${lib}_tsan OBJECT EXCLUDE_FROM_ALL ${files})
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
                     POSITION_INDEPENDENT_CODE CXX_VISIBILITY_PRESET C_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
        get_target_property(value ${lib} ${property})
        if(NOT value MATCHES "-NOTFOUND$")
            set_property(TARGET ${lib}_tsan PROPERTY ${property} "${value}")
        endif()
    endforeach()
    get_target_property(deps ${lib} LINK_LIBRARIES)
    if(deps)
        target_link_libraries(${lib}_tsan PRIVATE ${deps})
    endif()
    # -Wno-tsan: asio's fences are not modelled; the locks and atomics around them are.
    target_compile_options(${lib}_tsan PRIVATE -fsanitize=thread -O1 -g -Wno-tsan)
    set_property(GLOBAL APPEND PROPERTY SONVIA_TSAN_TWINS ${lib})
endfunction()

# The libraries `target` links, directly or through other libraries, in no particular order.
function(_sonvia_link_closure target out)
    set(seen)
    get_target_property(queue ${target} LINK_LIBRARIES)
    while(queue)
        list(POP_FRONT queue item)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(NOT TARGET "${item}" OR item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${item})
        get_target_property(more ${item} INTERFACE_LINK_LIBRARIES)
        if(more)
            list(APPEND queue ${more})
        endif()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# sonvia_tsan_executable(<target> [<flags...>])
# Makes a test executable a ThreadSanitizer one: its own sources compiled instrumented (with the
# flags given), and for every library of ours it links that has a twin (sonvia_add_tsan_twin), the
# twin's objects in place of the library's. Every line of our code that runs on the tests' threads is
# then instrumented: a hand-over through an atomic in uninstrumented code (a shared_ptr's count, a
# lock-free flag) is invisible to the sanitizer, which then reports the accesses it orders as a race.
# Call it after the target's libraries are linked.
function(sonvia_tsan_executable target)
    target_compile_options(${target} PRIVATE -fsanitize=thread -O1 -g ${ARGN})
    target_link_options(${target} PRIVATE -fsanitize=thread)
    _sonvia_link_closure(${target} libs)
    get_property(twins GLOBAL PROPERTY SONVIA_TSAN_TWINS)
    foreach(lib IN LISTS libs)
        if(lib IN_LIST twins)
            target_link_libraries(${target} PRIVATE ${lib}_tsan)
        endif()
    endforeach()
endfunction()

# sonvia_add_sanitized_gtests(<base> SOURCES <files...> [UNDER_TEST <files...>] [LIBS <targets...>]
#                             [OWN_MAIN] [TSAN_OPTIONS <flags...>])
# The same tests twice more: <base>_tsan_test under ThreadSanitizer and <base>_asan_test under
# AddressSanitizer and UBSan. The tests (SOURCES) are compiled instrumented into both. The code
# under test (UNDER_TEST) is compiled into the AddressSanitizer one, whose objects take precedence
# over the libraries' members of the same names; the ThreadSanitizer one takes it, with the rest of
# our libraries, from their twins (sonvia_tsan_executable).
function(sonvia_add_sanitized_gtests base)
    cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;UNDER_TEST;LIBS;TSAN_OPTIONS" ${ARGN})
    set(own_main)
    if(ARG_OWN_MAIN)
        set(own_main OWN_MAIN)
    endif()
    sonvia_add_gtest(${base}_tsan_test ${own_main} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
    sonvia_tsan_executable(${base}_tsan_test ${ARG_TSAN_OPTIONS})
    sonvia_add_gtest(${base}_asan_test ${own_main} SOURCES ${ARG_SOURCES} ${ARG_UNDER_TEST} LIBS ${ARG_LIBS})
    target_compile_options(${base}_asan_test PRIVATE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g)
    target_link_options(${base}_asan_test PRIVATE -fsanitize=address,undefined)
endfunction()
