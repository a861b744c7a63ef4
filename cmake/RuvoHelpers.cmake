# Shared build settings and helpers for every target.

set(RUVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(RUVO_WERROR)
    list(APPEND RUVO_WARNINGS -Werror)
endif()

if(RUVO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(RUVO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT RUVO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "RUVO_SANITIZE must be empty, address or thread")
endif()

# ruvo_library(<name> SOURCES ... DEPS ...): a room's static library.
function(ruvo_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    if(RUVO_THREAD_SAFETY)
        # A check build writes no objects, so there is nothing to archive.
        add_library(${name} OBJECT ${ARG_SOURCES})
    else()
        add_library(${name} STATIC ${ARG_SOURCES})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${RUVO_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# ruvo_test(<name> SOURCES ... DEPS ...): a GoogleTest program whose tests are
# registered with CTest one by one.
function(ruvo_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_compile_options(${name} PRIVATE ${RUVO_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    # List-valued properties (several labels, two environment variables) do
    # not survive gtest_discover_tests' PROPERTIES; set them on the
    # discovered tests from a script CTest runs after the discovery.
    set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(GENERATE OUTPUT ${props_file} CONTENT
"if(${name}_TESTS)
  set_tests_properties(\${${name}_TESTS} PROPERTIES
    LABELS \"${ARG_LABELS}\"
    ENVIRONMENT \"RUVO_BINARY=$<TARGET_FILE:ruvo>;RUVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}\")
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# Links the C++ runtime statically into a shipped program (not under
# sanitizers, whose runtimes expect the shared one).
function(ruvo_static_runtime target)
    if(RUVO_SANITIZE STREQUAL "")
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
endfunction()
