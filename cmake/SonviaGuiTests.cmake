# GUI tests: GoogleTest executables whose tests run with a window manager on the (virtual)
# display, as on a desktop. The window manager is a CTest fixture (tests/support/window_manager.sh)
# shared by every GUI test of the run; without a display or openbox the tests run without one.

set(SONVIA_WM_STATE_DIR "${CMAKE_BINARY_DIR}/window_manager")

# sonvia_add_gui_test_fixture(): the start and stop tests of the fixture "window_manager".
function(sonvia_add_gui_test_fixture)
    if(TEST sonvia_window_manager_start)
        return()
    endif()
    add_test(NAME sonvia_window_manager_start
        COMMAND "${SONVIA_ROOT}/tests/support/window_manager.sh" start "${SONVIA_WM_STATE_DIR}")
    add_test(NAME sonvia_window_manager_stop
        COMMAND "${SONVIA_ROOT}/tests/support/window_manager.sh" stop "${SONVIA_WM_STATE_DIR}")
    set_tests_properties(sonvia_window_manager_start PROPERTIES FIXTURES_SETUP window_manager RUN_SERIAL TRUE)
    set_tests_properties(sonvia_window_manager_stop PROPERTIES FIXTURES_CLEANUP window_manager RUN_SERIAL TRUE)
endfunction()

# sonvia_add_gui_gtest(<name> SOURCES <files...> [LIBS <targets...>] [SERIAL])
# As sonvia_add_gtest (shared test main), with every test requiring the window manager fixture.
# SERIAL: the tests move the display's one pointer and keyboard focus, so CTest runs them alone
# (another test's window on the screen would take their clicks).
function(sonvia_add_gui_gtest name)
    cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
    set(serial "")
    if(ARG_SERIAL)
        set(serial RUN_SERIAL TRUE)
    endif()
    sonvia_add_gui_test_fixture()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} sonvia_test_main GTest::gtest GTest::gmock Threads::Threads)
    target_compile_options(${name} PRIVATE -Wall -Wextra)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 LABELS "gui;${ARG_LABELS}" FIXTURES_REQUIRED window_manager ${serial})
endfunction()
