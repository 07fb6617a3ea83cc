# The version record's constants come from the build.
set(TOVRIN_VERSION_BUILD 0)
set(TOVRIN_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
set(TOVRIN_COPYRIGHT "Copyright (C) Nuvarra. All rights reserved." CACHE STRING
    "The copyright line of the version record")
# The build date in the form "Mon, 02 Jan 2006 15:04:05 -0700"; fixed per release so that
# builds of one release carry the same record.
set(TOVRIN_BUILD_DATE "Thu, 09 Apr 2026 11:14:26 +0000" CACHE STRING
    "The build date of the version record")
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE TOVRIN_BUILD_SHA OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TOVRIN_BUILD_SHA)
  set(TOVRIN_BUILD_SHA "")
endif()
set(_v "{\"Major\":${PROJECT_VERSION_MAJOR},\"Minor\":${PROJECT_VERSION_MINOR},\"Patch\":${PROJECT_VERSION_PATCH},\"Build\":${TOVRIN_VERSION_BUILD}}")
set(TOVRIN_VERSION_TEXT
    "{\"FixedFileInfo\":{\"FileVersion\":${_v},\"ProductVersion\":${_v},\"FileType\":\"01\"},\"StringFileInfo\":{\"FileDescription\":\"platform-tovrin\",\"LegalCopyright\":\"${TOVRIN_COPYRIGHT}\",\"OriginalFilename\":\"platform-tovrin\",\"ProductVersion\":\"${TOVRIN_VERSION}\",\"ProductName\":\"Nuvarra\"},\"VarFileInfo\":{\"Translation\":{\"LangID\":\"0409\"}}}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
