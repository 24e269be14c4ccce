# JUCE 7 from Debian's juce-modules-source. The modules are compiled once, into the static
# library `sonvia_juce`, which every plug-in, test and tool links; only the VST3 wrapper
# (juce_audio_plugin_client) is compiled per plug-in, as JUCE requires.
find_package(JUCE CONFIG REQUIRED)
if(JUCE_VERSION VERSION_LESS 7.0 OR NOT JUCE_VERSION VERSION_LESS 8.0)
    message(FATAL_ERROR "JUCE 7 is required, found ${JUCE_VERSION}")
endif()

add_library(sonvia_juce STATIC)
target_link_libraries(sonvia_juce
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_audio_formats
        juce::juce_audio_devices
        juce::juce_gui_extra
    PUBLIC
        juce::juce_recommended_config_flags
        juce::juce_recommended_warning_flags
        # Debian builds JUCE against the system libpng and libjpeg.
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS)

target_compile_definitions(sonvia_juce PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_USE_LAME_AUDIO_FORMAT=0
    JUCE_USE_WINDOWS_MEDIA_FORMAT=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    # The headless test host loads the built bundles through JUCE's VST3 hosting; with one copy
    # of the modules for everything, the plug-ins carry that code too (JUCE's wrapper allows it).
    JUCE_PLUGINHOST_VST3=1
    JUCE_MODAL_LOOPS_PERMITTED=0
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

# Re-export what the modules' interface targets give their users privately, so that code linking
# sonvia_juce sees the same headers and settings the modules were compiled with.
target_include_directories(sonvia_juce INTERFACE
    $<TARGET_PROPERTY:sonvia_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(sonvia_juce INTERFACE
    $<FILTER:$<TARGET_PROPERTY:sonvia_juce,COMPILE_DEFINITIONS>,EXCLUDE,^JUCE_STANDALONE_APPLICATION>)

# Nothing here is a standalone application; plug-in targets get the same value from JUCE itself.
target_compile_definitions(sonvia_juce PRIVATE JUCE_STANDALONE_APPLICATION=0)
target_compile_definitions(sonvia_juce INTERFACE
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:JUCE_IS_PLUGIN>>>:JUCE_STANDALONE_APPLICATION=0>)
set_target_properties(sonvia_juce PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

# JUCE 7.0.5's VST3 wrapper is compiled from copies in the build tree, patched (cmake/patches):
# - juce_vst3_common.patch, on juce_VST3Common.h: the wrapper hands a host each MIDI time
#   code quarter frame with only the low nibble of its data byte, although the VST3 SDK defines
#   the event's value as the whole byte (a host sees piece 0 every time), and reads a host's
#   quarter frame with the event's channel as the piece number. Also, the input channel mapping
#   takes each bus's mapping by reference: its copy allocated on the audio thread every block.
#   The copy comes first on the wrapper's include path (sonvia_add_plugin).
# - juce_vst3_wrapper.patch, on juce_VST3_Wrapper.cpp: a block longer than setupProcessing's
#   maximum goes through in pieces of that size (the wrapper wrote it past its scratch buffers),
#   and a count-in's negative positions reach the plug-in (the wrapper clamped them to 0). A
#   processor with a single program publishes no program list (hosts' checks reject its nameless
#   program), and a MIDI controller assignment asked for outside the wrapper's table is refused
#   (the wrapper read past it).
#   juce_audio_plugin_client_VST3.cpp includes the wrapper by a quoted path relative to itself,
#   so a copy of it beside the patched wrapper replaces it in the sources of the VST3 wrapper
#   target.
# The copies are refreshed at every configure (only a changed one rebuilds the wrappers); a patch
# that no longer applies exactly, without fuzz (another JUCE), stops the configure. Line ends:
# JUCE ships CRLF, the patches and the copies have plain ones.
find_program(SONVIA_PATCH_EXECUTABLE patch REQUIRED)
get_target_property(sonvia_juce_modules juce_audio_processors INTERFACE_JUCE_MODULE_PATH)
set(SONVIA_JUCE_PATCHED_DIR "${CMAKE_BINARY_DIR}/juce_patched")

# Writes <patched dir>/<relative>: the module file <relative>, with `patch_file` applied if given.
function(sonvia_copy_juce_file relative patch_file)
    set(work "${CMAKE_BINARY_DIR}/juce_patch_work")
    file(REMOVE_RECURSE "${work}")
    file(READ "${sonvia_juce_modules}/${relative}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    file(WRITE "${work}/${relative}" "${text}")
    if(patch_file)
        execute_process(
            COMMAND "${SONVIA_PATCH_EXECUTABLE}" -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch -r -
                    -i "${patch_file}"
            WORKING_DIRECTORY "${work}"
            RESULT_VARIABLE result
            OUTPUT_VARIABLE output
            ERROR_VARIABLE output)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "${patch_file} does not apply to ${sonvia_juce_modules}/${relative}:\n${output}")
        endif()
    endif()
    get_filename_component(dir "${SONVIA_JUCE_PATCHED_DIR}/${relative}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${work}/${relative}" "${SONVIA_JUCE_PATCHED_DIR}/${relative}" ONLY_IF_DIFFERENT)
    file(REMOVE_RECURSE "${work}")
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        ${patch_file} "${sonvia_juce_modules}/${relative}")
endfunction()

sonvia_copy_juce_file(juce_audio_processors/format_types/juce_VST3Common.h
    "${CMAKE_CURRENT_LIST_DIR}/patches/juce_vst3_common.patch")
sonvia_copy_juce_file(juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp
    "${CMAKE_CURRENT_LIST_DIR}/patches/juce_vst3_wrapper.patch")
sonvia_copy_juce_file(juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp "")

set(sonvia_vst3_unit "juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp")
get_target_property(sonvia_vst3_sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
list(FIND sonvia_vst3_sources "${sonvia_juce_modules}/${sonvia_vst3_unit}" sonvia_vst3_index)
if(sonvia_vst3_index EQUAL -1)
    message(FATAL_ERROR "juce_audio_plugin_client_VST3 does not compile ${sonvia_juce_modules}/${sonvia_vst3_unit} "
        "(its sources: ${sonvia_vst3_sources}); the patched VST3 wrapper cannot take its place")
endif()
list(REMOVE_AT sonvia_vst3_sources ${sonvia_vst3_index})
list(INSERT sonvia_vst3_sources ${sonvia_vst3_index} "${SONVIA_JUCE_PATCHED_DIR}/${sonvia_vst3_unit}")
set_property(TARGET juce_audio_plugin_client_VST3 PROPERTY INTERFACE_SOURCES "${sonvia_vst3_sources}")

# Where `cmake --install` puts the bundles: the per-user VST3 folder hosts scan on Linux.
set(SONVIA_VST3_INSTALL_DIR "$ENV{HOME}/.vst3" CACHE PATH "Folder the VST3 bundles are installed into")

# sonvia_add_plugin(<target> PRODUCT_NAME <name> PLUGIN_CODE <4cc> [IS_SYNTH] [NEEDS_MIDI_INPUT]
#                   [NEEDS_MIDI_OUTPUT] [NOT_INSTALLED] SOURCES <files...> LIBS <targets...>)
# One VST3 bundle: its processor, editor and factory sources; everything else comes from the
# subsystem libraries. Linked with -Bsymbolic so that two of our bundles in one host process
# never bind to each other's copies of the process-wide state; JUCE's detached threads are
# joined before the bundle is unmapped. NOT_INSTALLED: a bundle the
# benchmarks load from the build tree only.
function(sonvia_add_plugin target)
    cmake_parse_arguments(ARG "IS_SYNTH;NEEDS_MIDI_INPUT;NEEDS_MIDI_OUTPUT;NOT_INSTALLED"
        "PRODUCT_NAME;PLUGIN_CODE;BUNDLE_ID" "SOURCES;LIBS" ${ARGN})
    set(synth FALSE)
    set(midi_in FALSE)
    set(midi_out FALSE)
    set(categories Fx)
    if(ARG_IS_SYNTH)
        set(synth TRUE)
        set(categories Instrument)
    endif()
    if(ARG_NEEDS_MIDI_INPUT)
        set(midi_in TRUE)
    endif()
    if(ARG_NEEDS_MIDI_OUTPUT)
        set(midi_out TRUE)
    endif()
    juce_add_plugin(${target}
        PRODUCT_NAME "${ARG_PRODUCT_NAME}"
        COMPANY_NAME "Kestrova"
        COMPANY_WEBSITE ""
        BUNDLE_ID "${ARG_BUNDLE_ID}"
        VERSION "${PROJECT_VERSION}"
        PLUGIN_MANUFACTURER_CODE Kstv
        PLUGIN_CODE ${ARG_PLUGIN_CODE}
        FORMATS VST3
        IS_SYNTH ${synth}
        NEEDS_MIDI_INPUT ${midi_in}
        NEEDS_MIDI_OUTPUT ${midi_out}
        IS_MIDI_EFFECT FALSE
        EDITOR_WANTS_KEYBOARD_FOCUS TRUE
        VST3_CATEGORIES ${categories}
        COPY_PLUGIN_AFTER_BUILD FALSE)
    target_sources(${target} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE sonvia_juce ${ARG_LIBS})
    target_include_directories(${target} PRIVATE "${SONVIA_ROOT}")
    set_target_properties(${target} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${target}_VST3 PRIVATE "-Wl,-Bsymbolic" "-Wl,--exclude-libs,ALL")
    # The framework's detached threads are kept joinable and joined before the bundle's code
    # is unmapped (common/module_threads.linux.cpp): in the bundle's own objects, not in a
    # library, so that the link always takes it.
    target_sources(${target}_VST3 PRIVATE "${SONVIA_ROOT}/common/module_threads.linux.cpp")
    target_link_options(${target}_VST3 PRIVATE "-Wl,--wrap=pthread_detach")
    # The wrapper (patched, above) compiles against the patched juce_VST3Common.h. sonvia_juce's VST3
    # hosting code carries the unpatched inline conversion too; the wrapper's objects come first
    # on the link line, so the linker keeps the patched copy for the whole bundle.
    target_include_directories(${target}_VST3 BEFORE PRIVATE "${SONVIA_JUCE_PATCHED_DIR}")
    if(NOT ARG_NOT_INSTALLED)
        install(DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${target}_artefacts/$<CONFIG>/VST3/${ARG_PRODUCT_NAME}.vst3"
            DESTINATION "${SONVIA_VST3_INSTALL_DIR}"
            USE_SOURCE_PERMISSIONS
            COMPONENT plugins)
    endif()
endfunction()
