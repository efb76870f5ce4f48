# Script run by CTest: install into WORK_DIR/prefix, check what the installed package asks of its users,
# build and run the consumer twice, once through find_package (with the README's samples, run against the
# emulator) and once through pkg-config, then run the installed stream-client from the moved prefix.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}")
  endif()
endfunction()

# Writes the code blocks of README.md opened by "```cpp file=NAME" into dir, each as the file NAME.
function(extract_readme_samples readme dir)
  file(READ ${readme} text)
  set(marker "```cpp file=")
  string(LENGTH "${marker}" marker_length)
  string(FIND "${text}" "${marker}" at)
  set(names)
  while(at GREATER -1)
    math(EXPR at "${at} + ${marker_length}")
    string(SUBSTRING "${text}" ${at} -1 text)
    string(FIND "${text}" "\n" eol)
    string(SUBSTRING "${text}" 0 ${eol} name)
    math(EXPR eol "${eol} + 1")
    string(SUBSTRING "${text}" ${eol} -1 text)
    string(FIND "${text}" "\n```" end)
    if(end LESS 0)
      message(FATAL_ERROR "README.md: the code block ${name} does not end")
    endif()
    string(SUBSTRING "${text}" 0 ${end} code)
    file(WRITE ${dir}/${name} "${code}\n")
    list(APPEND names ${name})
    string(SUBSTRING "${text}" ${end} -1 text)
    string(FIND "${text}" "${marker}" at)
  endwhile()
  if(NOT names STREQUAL "count_events.cpp;record_run.cpp")
    message(FATAL_ERROR "README.md: samples '${names}', expected count_events.cpp and record_run.cpp")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The installed CMake configuration asks for argh (the public headers include <argh.h>) and links
# nothing the headers do not need; pkg-config asks for yaml-cpp only when linking statically.
file(GLOB_RECURSE config_file ${prefix}/*/tarvolk-vexl-config.cmake)
file(READ ${config_file} config)
if(NOT config MATCHES "find_dependency\\(argh\\)" OR config MATCHES "yaml-cpp")
  message(FATAL_ERROR "${config_file}: find_dependency(argh) missing or yaml-cpp asked for:\n${config}")
endif()
file(GLOB_RECURSE targets_file ${prefix}/*/tarvolk-vexl-targets.cmake)
file(READ ${targets_file} targets)
string(REGEX MATCH "INTERFACE_LINK_LIBRARIES \"[^\"]*\"" link_libraries "${targets}")
if(NOT link_libraries MATCHES "argh" OR link_libraries MATCHES "yaml|lzma|zip|lz4")
  message(FATAL_ERROR "${targets_file}: unexpected ${link_libraries}")
endif()

# Without argh the package is not found, and CMake says why.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/no-argh-build -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_DISABLE_FIND_PACKAGE_argh=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "argh")
  message(FATAL_ERROR "the consumer configured without argh (${rc}):\n${out}")
endif()

# find_package, with the README's samples
set(samples_dir ${WORK_DIR}/readme-samples)
extract_readme_samples(${README} ${samples_dir})
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DREADME_SAMPLES_DIR=${samples_dir}
  "-DCMAKE_CXX_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)
run(bash ${RUN_SAMPLES} ${WORK_DIR}/cmake-build ${EMULATOR} ${CRATE_CONFIG} ${WORK_DIR})

# pkg-config
file(GLOB_RECURSE pc_files ${prefix}/*/tarvolk-vexl.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs tarvolk-vexl
  OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know tarvolk-vexl")
endif()
execute_process(COMMAND pkg-config --print-requires tarvolk-vexl OUTPUT_VARIABLE requires)
execute_process(COMMAND pkg-config --print-requires-private tarvolk-vexl OUTPUT_VARIABLE requires_private)
if(NOT requires MATCHES "spdlog" OR requires MATCHES "yaml-cpp" OR NOT requires_private MATCHES "yaml-cpp")
  message(FATAL_ERROR "pkg-config requires '${requires}', privately '${requires_private}'")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(san UNIX_COMMAND "${SANITIZE_FLAGS}")
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
run(${CXX} -std=c++17 ${san} ${CONSUMER_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc ${pc_flags} -Wl,-rpath,${lib_dir})
run(${WORK_DIR}/consumer-pc)

# The installed program finds the library through its run path, without LD_LIBRARY_PATH, also once the
# install tree has moved.
set(moved ${WORK_DIR}/moved-prefix)
file(RENAME ${prefix} ${moved})
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${moved}/bin/stream-client --help)
