# The plug-in's VST3 wrapper is Debian's JUCE with our fix of its Linux run loops. Configure
# copies Debian's juce_audio_plugin_client into the build tree, applies the patch to the copy
# and has the VST3 wrapper target compile the copy's juce_audio_plugin_client_VST3.cpp; every
# other source and header of every module stays Debian's as installed.
#
# The copy keeps Debian's file times (file(COPY) does): the module's own header, found on the
# include path, includes a header that the copy's wrapper includes again by its own path, and
# GCC takes a #pragma once header and its copy for one file only when their times match.
# The copy is made again only when the patch or Debian's module changed, so a configure with
# neither changed rebuilds nothing.
find_program(CORVALE_PATCH_PROGRAM patch REQUIRED)
set(CORVALE_JUCE_PATCH "${CMAKE_CURRENT_LIST_DIR}/vst3-linux-run-loops.patch")
set(CORVALE_JUCE_CLIENT "${JUCE_MODULES_DIR}/juce_audio_plugin_client")
set(CORVALE_PATCHED_MODULES "${PROJECT_BINARY_DIR}/juce-patched")
set(CORVALE_PATCHED_CLIENT "${CORVALE_PATCHED_MODULES}/juce_audio_plugin_client")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CORVALE_JUCE_PATCH}")

# What the copy was made from: the patch, and the module's files with their times.
file(SHA256 "${CORVALE_JUCE_PATCH}" corvale_juce_stamp)
file(GLOB_RECURSE corvale_client_files LIST_DIRECTORIES FALSE "${CORVALE_JUCE_CLIENT}/*")
list(SORT corvale_client_files)
foreach(file IN LISTS corvale_client_files)
  file(TIMESTAMP "${file}" time "%s" UTC)
  string(APPEND corvale_juce_stamp "\n${file} ${time}")
endforeach()
set(corvale_stamp_file "${CORVALE_PATCHED_MODULES}/made-from.txt")
set(corvale_made_from "")
if(EXISTS "${corvale_stamp_file}")
  file(READ "${corvale_stamp_file}" corvale_made_from)
endif()

if(NOT corvale_made_from STREQUAL corvale_juce_stamp)
  file(REMOVE_RECURSE "${CORVALE_PATCHED_MODULES}")
  file(COPY "${CORVALE_JUCE_CLIENT}" DESTINATION "${CORVALE_PATCHED_MODULES}")
  foreach(step "--dry-run" "")
    execute_process(COMMAND "${CORVALE_PATCH_PROGRAM}" ${step} --batch --forward --no-backup-if-mismatch -p1
                            -i "${CORVALE_JUCE_PATCH}"
                    WORKING_DIRECTORY "${CORVALE_PATCHED_CLIENT}"
                    RESULT_VARIABLE patched OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(NOT patched EQUAL 0)
      message(FATAL_ERROR "${CORVALE_JUCE_PATCH} no longer applies to ${CORVALE_JUCE_CLIENT} "
                          "(JUCE ${JUCE_VERSION}): mend the patch for this JUCE or drop it where JUCE "
                          "has the fix.\n${said}")
    endif()
  endforeach()
  file(WRITE "${corvale_stamp_file}" "${corvale_juce_stamp}")
endif()

# juce_add_plugin links the wrapper target (juce::juce_audio_plugin_client_VST3 is its alias).
get_target_property(corvale_vst3_sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
list(FIND corvale_vst3_sources "${CORVALE_JUCE_CLIENT}/juce_audio_plugin_client_VST3.cpp" corvale_at)
if(corvale_at LESS 0)
  message(FATAL_ERROR "juce_audio_plugin_client_VST3 does not compile ${CORVALE_JUCE_CLIENT}/juce_audio_plugin_client_VST3.cpp: "
                      "${CORVALE_JUCE_PATCH} cannot take its place")
endif()
list(REMOVE_AT corvale_vst3_sources ${corvale_at})
list(INSERT corvale_vst3_sources ${corvale_at} "${CORVALE_PATCHED_CLIENT}/juce_audio_plugin_client_VST3.cpp")
set_property(TARGET juce_audio_plugin_client_VST3 PROPERTY INTERFACE_SOURCES ${corvale_vst3_sources})
