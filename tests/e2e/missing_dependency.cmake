# Configures scratch trees of the source tree, each with one dependency hidden
# (CMAKE_DISABLE_FIND_PACKAGE_<name>), and checks that the configuration stops and names the
# Debian package to install. Run by CTest: cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -P this.
# Each case: the CMake package hidden, then the Debian package the message must name.
set(cases
  "tinyxml2,libtinyxml2-dev"
  "yaml-cpp,libyaml-cpp-dev"
  "GTest,libgtest-dev")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "," ";" fields "${case}")
  list(GET fields 0 hidden)
  list(GET fields 1 package)
  set(tree ${SCRATCH_DIR}/${hidden})
  file(REMOVE_RECURSE ${tree})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -DBUILD_TESTS=ON -DBUILD_BENCHMARKS=OFF
            -DCMAKE_DISABLE_FIND_PACKAGE_${hidden}=ON
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  file(REMOVE_RECURSE ${tree})
  # CMake wraps its messages: compare with the line breaks and indentation taken out.
  string(REGEX REPLACE "[ \n]+" " " flat "${errors}")
  if(result EQUAL 0)
    message(SEND_ERROR "without ${hidden}, cmake still configured the tree")
    math(EXPR failures "${failures} + 1")
  elseif(NOT flat MATCHES "Install the Debian package ${package}")
    message(SEND_ERROR "without ${hidden}, cmake stopped without naming ${package}:\n${errors}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} hidden dependencies were not reported by their package")
endif()
