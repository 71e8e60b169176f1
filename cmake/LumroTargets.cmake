# Unity build: each target's sources compiled in batches, one compiler run per batch, so the
# headers, the precompiled header's load and the templates they instantiate come once per
# batch instead of once per file (most of a cold build). A file that cannot share a batch
# (its own names clash with another's) sets SKIP_UNITY_BUILD_INCLUSION; files with their own
# definitions or options are compiled alone anyway. Off, a change recompiles one file only.
option(LUMRO_UNITY_BUILD "Compile each target's sources in batches" ON)
set(LUMRO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of the unity build")
if(LUMRO_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${LUMRO_UNITY_BATCH_SIZE})
endif()

# Warnings on every target of ours; CI adds -Werror through LUMRO_WERROR.
function(lumro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
  if(LUMRO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # A batch of the unity build includes its files as if they were headers, where GCC warns of
  # types that use the anonymous namespace: there they are still one file's own.
  if(LUMRO_UNITY_BUILD)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  # Qt's generated sources (the QML compiler's output, type registrations) are not ours to
  # keep clean of the stricter warnings.
  get_target_property(_sources ${target} SOURCES)
  set(_generated ${_sources})
  list(FILTER _generated INCLUDE REGEX "/\\.rcc/|_qmltyperegistrations\\.cpp$|_qmlcache_loader\\.cpp$")
  if(LUMRO_UNITY_BUILD)
    _lumro_batch_qml_cache(${target} _generated)
  endif()
  if(_generated)
    set_source_files_properties(${_generated} TARGET_DIRECTORY ${target}
      PROPERTIES COMPILE_OPTIONS "-Wno-shadow;-Wno-old-style-cast;-Wno-non-virtual-dtor")
  endif()
endfunction()

# The QML compiler's output (one source per QML file) in batches of its own: CMake's unity
# build leaves out sources with options of their own, and each of these files alone spends
# most of its compile on the headers and templates every other one repeats (72 files: 248
# compiler seconds one by one, 44 in batches of 8). Each batch silences the stricter warnings
# with pragmas instead. Removes the batched files from the list named by generated_var.
function(_lumro_batch_qml_cache target generated_var)
  set(_qml ${${generated_var}})
  list(FILTER _qml INCLUDE REGEX "/\\.rcc/qmlcache/.*_qml\\.cpp$")
  if(NOT _qml)
    return()
  endif()
  list(SORT _qml)
  list(LENGTH _qml _count)
  set(_batch 0)
  set(_index 0)
  set(_text "")
  set(_members "")
  foreach(_file IN LISTS _qml)
    string(APPEND _text "#include \"${_file}\"\n")
    list(APPEND _members ${_file})
    math(EXPR _index "${_index} + 1")
    math(EXPR _in_batch "${_index} % ${LUMRO_UNITY_BATCH_SIZE}")
    if(_in_batch EQUAL 0 OR _index EQUAL _count)
      set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_qmlcache_batch_${_batch}.cpp)
      string(CONCAT _content "// Generated: the QML compiler's output for ${target}, compiled as one.\n"
        "#pragma GCC diagnostic ignored \"-Wshadow\"\n"
        "#pragma GCC diagnostic ignored \"-Wold-style-cast\"\n"
        "#pragma GCC diagnostic ignored \"-Wnon-virtual-dtor\"\n${_text}")
      file(CONFIGURE OUTPUT ${_out} CONTENT "${_content}" @ONLY)
      target_sources(${target} PRIVATE ${_out})
      set_source_files_properties(${_out} TARGET_DIRECTORY ${target} PROPERTIES
        SKIP_UNITY_BUILD_INCLUSION ON OBJECT_DEPENDS "${_members}")
      math(EXPR _batch "${_batch} + 1")
      set(_text "")
      set(_members "")
    endif()
  endforeach()
  set_source_files_properties(${_qml} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  set(_rest ${${generated_var}})
  list(REMOVE_ITEM _rest ${_qml})
  set(${generated_var} ${_rest} PARENT_SCOPE)
endfunction()

# Sources of one folder (not recursive), so a new file needs no edit of the build.
function(lumro_folder_sources out dir)
  file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  set(${out} ${_src} PARENT_SCOPE)
endfunction()

# One unit-test binary for a folder of tests, run by CTest with the label "unit".
function(lumro_unit_test name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(${name} ${_src})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} lumro_test_main GTest::gtest GTest::gmock)
  lumro_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "unit;${ARG_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
endfunction()

# Precompiled headers: the standard library, Qt Core, QCoro's task, the JSON value and (for
# tests) GoogleTest, parsed once per group of targets with the same compile flags instead of
# once per file. ccache keeps caching them: CMake passes the header with -include, and the
# launcher sets the sloppiness that precompiled headers need.
option(LUMRO_PCH "Precompile the common headers of the app's libraries and the tests" ON)
set(LUMRO_PCH_HEADERS <chrono> <functional> <map> <memory> <optional> <string> <utility> <vector>
  <QByteArray> <QDateTime> <QList> <QObject> <QString> <QStringList> <nlohmann/json.hpp>)

# The screens' (and their tests') headers besides: QML's, those of the QML compiler's output
# (one file per QML file, mostly these headers) and Qt Quick's.
set(LUMRO_PCH_UI_HEADERS <QtQml/qqmlprivate.h> <QtQml/qqmlregistration.h> <QColor> <QJSEngine> <QJSValue>
  <QPointer> <QQmlComponent> <QQmlContext> <QQmlEngine> <QQuickItem> <QUrl> <QVariant>)

# lumro_precompile(target [REUSE_FROM other] [HEADERS header...] [EXTRA header...]): the
# common headers (or HEADERS instead, for a target without Qt) and the extra ones on target,
# or those of other, which must define at least the same macros the same way (put a
# definition for a few files on those files, not on the target).
function(lumro_precompile target)
  cmake_parse_arguments(ARG "" "REUSE_FROM" "HEADERS;EXTRA" ${ARGN})
  if(NOT LUMRO_PCH)
    return()
  endif()
  if(ARG_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
  elseif(ARG_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ARG_HEADERS} ${ARG_EXTRA})
  else()
    target_precompile_headers(${target} PRIVATE ${LUMRO_PCH_HEADERS} ${ARG_EXTRA})
  endif()
  # GCC skips a precompiled header whose macros differ from the file's (a definition on one
  # target only): say so, without failing the build.
  target_compile_options(${target} PRIVATE -Winvalid-pch -Wno-error=invalid-pch)
endfunction()

# lld, when installed, links the many test binaries (the screens' whole archives among them)
# several times faster than the default linker; scripts/setup installs it.
option(LUMRO_LLD "Link with lld when it is installed" ON)
find_program(LUMRO_LLD_PROGRAM ld.lld)
if(LUMRO_LLD AND LUMRO_LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()
