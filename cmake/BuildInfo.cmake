# Build-time values printed by `ruvo version`: the project version, the short
# commit of the source tree ("unknown" outside a checkout) and the build time
# in UTC (SOURCE_DATE_EPOCH is honoured by string(TIMESTAMP)).

find_package(Git QUIET)
set(RUVO_COMMIT "unknown")
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _commit)
        set(RUVO_COMMIT "${_commit}")
    endif()
    # Re-run configuration when HEAD moves so the commit stays current.
    foreach(_f .git/HEAD .git/logs/HEAD)
        if(EXISTS ${PROJECT_SOURCE_DIR}/${_f})
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${_f})
        endif()
    endforeach()
endif()
string(TIMESTAMP RUVO_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
set(RUVO_VERSION "${PROJECT_VERSION}")
configure_file(${PROJECT_SOURCE_DIR}/src/cli/build_info.cpp.in ${PROJECT_BINARY_DIR}/generated/build_info.cpp @ONLY)
