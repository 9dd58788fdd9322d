# How the modules declare their targets, and the record of them that
# scripts/lib/layers.py checks every include against.
#
# Every target of a module directory takes the module's layer. A target is
# product code unless it is test equipment: a test, benchmark or fuzz target,
# a library made with vantrel_test_library(), or any target of a module added
# with TESTING (the folders under tests/). Product code never links or
# includes test equipment; nothing links or includes a higher layer.

# vantrel_add_module(<dir> LAYER <layer> [TESTING]): adds the module's
# directory, whose targets all sit on <layer> (one of VANTREL_LAYERS).
function(vantrel_add_module dir)
  cmake_parse_arguments(M "TESTING" "LAYER" "" ${ARGN})
  if(NOT M_LAYER IN_LIST VANTREL_LAYERS)
    message(FATAL_ERROR "module ${dir}: unknown layer '${M_LAYER}' (layers: ${VANTREL_LAYERS})")
  endif()
  set(VANTREL_LAYER ${M_LAYER})
  set(VANTREL_TESTING ${M_TESTING})
  add_subdirectory(${dir})
endfunction()

# vantrel_headers(<target> [PUBLIC|PRIVATE|INTERFACE <header>...]...): the
# target's headers, included by their path from the top of the tree. PUBLIC
# and INTERFACE ones are what the target's users may include; PRIVATE ones
# stay within the module's directory.
function(vantrel_headers target)
  cmake_parse_arguments(H "" "" "PUBLIC;PRIVATE;INTERFACE" ${ARGN})
  foreach(scope PUBLIC INTERFACE)
    if(H_${scope})
      target_sources(${target} ${scope} FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${H_${scope}})
    endif()
  endforeach()
  if(H_PRIVATE)
    target_sources(${target} PRIVATE FILE_SET private_headers TYPE HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}
      FILES ${H_PRIVATE})
  endif()
endfunction()

# vantrel_test_library(<name> [SOURCES ...] HEADERS ... LIBS ...): test
# equipment for the tests of this layer and above (a fake, a fixture). Without
# SOURCES it is header-only.
function(vantrel_test_library name)
  cmake_parse_arguments(L "" "" "SOURCES;HEADERS;LIBS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} ${L_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  vantrel_headers(${name} ${scope} ${L_HEADERS})
  target_link_libraries(${name} ${scope} ${L_LIBS})
  set_target_properties(${name} PROPERTIES VANTREL_TESTING ON)
endfunction()

# _vantrel_test_executable(<name> SOURCES ... LIBS ...): an executable that
# is test equipment (a test, a benchmark, a fuzz target).
function(_vantrel_test_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_link_libraries(${name} PRIVATE ${E_LIBS})
  set_target_properties(${name} PROPERTIES VANTREL_TESTING ON)
endfunction()

# vantrel_test(<name> SOURCES ... [HEADERS ...] LIBS ... [LABELS ...]): a
# GoogleTest binary registered with CTest; HEADERS are its own helpers.
function(vantrel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;HEADERS;LIBS;LABELS" ${ARGN})
  _vantrel_test_executable(${name} SOURCES ${T_SOURCES}
    LIBS ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  vantrel_headers(${name} PRIVATE ${T_HEADERS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
endfunction()

# vantrel_bench(<name> SOURCES ... LIBS ...): a benchmark, built with the
# tests and never run by CTest.
function(vantrel_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  _vantrel_test_executable(${name} SOURCES ${B_SOURCES} LIBS ${B_LIBS})
endfunction()

# vantrel_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target. With
# VANTREL_FUZZ it links libFuzzer and joins the `fuzz` target (scripts/fuzz
# builds and runs those); in a tree with tests it links a driver that runs
# the input files given on the command line, so that every build compiles it.
function(vantrel_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(VANTREL_FUZZ)
    _vantrel_test_executable(${name} SOURCES ${F_SOURCES} LIBS ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz ${name})
    set_property(GLOBAL APPEND PROPERTY VANTREL_FUZZ_TARGETS ${name})
  elseif(BUILD_TESTING)
    _vantrel_test_executable(${name} SOURCES ${F_SOURCES} LIBS ${F_LIBS} vantrel_fuzz_replay)
  endif()
endfunction()

# Writes <build>/fuzz_targets.txt: each fuzz target's name and binary, one a
# line, for scripts/fuzz.
function(vantrel_write_fuzz_list)
  get_property(targets GLOBAL PROPERTY VANTREL_FUZZ_TARGETS)
  set(lines "")
  foreach(target IN LISTS targets)
    string(APPEND lines "${target} $<TARGET_FILE:${target}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${lines}")
endfunction()

function(_vantrel_targets_under dir out)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _vantrel_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A JSON array of the paths in ARGN, made relative to the top of the tree.
function(_vantrel_json_paths out base)
  set(items "")
  foreach(path IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${base} NORMALIZE)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    list(APPEND items "\"${path}\"")
  endforeach()
  list(JOIN items ", " items)
  set(${out} "[${items}]" PARENT_SCOPE)
endfunction()

# A JSON array of the names in ARGN that are targets (imported ones and
# generator expressions such as $<LINK_ONLY:...> left out).
function(_vantrel_json_targets out)
  set(items "")
  foreach(name IN LISTS ARGN)
    if(NOT name MATCHES "^\\$<" AND TARGET ${name})
      get_target_property(imported ${name} IMPORTED)
      if(NOT imported)
        list(APPEND items "\"${name}\"")
      endif()
    endif()
  endforeach()
  list(JOIN items ", " items)
  set(${out} "[${items}]" PARENT_SCOPE)
endfunction()

function(_vantrel_header_sets out target property)
  get_target_property(sets ${target} ${property})
  set(files "")
  foreach(set IN LISTS sets)
    if(set STREQUAL "HEADERS")
      get_target_property(more ${target} HEADER_SET)
    else()
      get_target_property(more ${target} HEADER_SET_${set})
    endif()
    list(APPEND files ${more})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Writes <build>/layers.json: each target of the modules with its layer, its
# files, its headers (public and private) and what it links.
function(vantrel_write_layer_manifest)
  _vantrel_targets_under(${PROJECT_SOURCE_DIR} all)
  set(json "{\n  \"root\": \"${PROJECT_SOURCE_DIR}\",\n")
  list(TRANSFORM VANTREL_LAYERS PREPEND "\"" OUTPUT_VARIABLE layers)
  list(TRANSFORM layers APPEND "\"")
  list(JOIN layers ", " layers)
  string(APPEND json "  \"layers\": [${layers}],\n  \"targets\": {")
  set(sep "")
  foreach(target IN LISTS all)
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    get_directory_property(layer DIRECTORY ${dir} DEFINITION VANTREL_LAYER)
    if(type STREQUAL "UTILITY" OR NOT layer)
      continue()
    endif()
    get_directory_property(testing DIRECTORY ${dir} DEFINITION VANTREL_TESTING)
    get_target_property(test_target ${target} VANTREL_TESTING)
    if(testing OR test_target)
      set(testing true)
    else()
      set(testing false)
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      set(sources "")
    endif()
    _vantrel_header_sets(interface_headers ${target} INTERFACE_HEADER_SETS)
    _vantrel_header_sets(all_headers ${target} HEADER_SETS)
    set(private_headers ${all_headers})
    if(interface_headers)
      list(REMOVE_ITEM private_headers ${interface_headers})
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel_dir)
    _vantrel_json_paths(sources ${dir} ${sources})
    _vantrel_json_paths(public ${dir} ${interface_headers})
    _vantrel_json_paths(private ${dir} ${private_headers})
    _vantrel_json_targets(links ${links})
    _vantrel_json_targets(interface ${interface})
    string(APPEND json "${sep}\n    \"${target}\": {\"layer\": \"${layer}\", \"testing\": ${testing}, "
      "\"dir\": \"${rel_dir}\", \"sources\": ${sources}, \"public\": ${public}, \"private\": ${private}, "
      "\"links\": ${links}, \"interface\": ${interface}}")
    set(sep ",")
  endforeach()
  string(APPEND json "\n  }\n}\n")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/layers.json CONTENT "${json}")
endfunction()
