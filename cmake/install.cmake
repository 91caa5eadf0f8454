# What `cmake --install` puts under the prefix: the tools, both libraries,
# the public header, a CMake package (vorn::vorn, vorn::vorn_static), a
# pkg-config file and the man pages.
include(CMakePackageConfigHelpers)

# Every executable of the build whose file name is one of our tools, whatever
# the target is called and whichever CMakeLists.txt defines it.
set(VORN_TOOL_NAMES vornexport vornimport vorn)
function(vorn_collect_tools dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    if(type STREQUAL "EXECUTABLE" AND name IN_LIST VORN_TOOL_NAMES)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    vorn_collect_tools(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
vorn_collect_tools(${PROJECT_SOURCE_DIR} vorn_tools)

install(TARGETS ${vorn_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vorn vorn_shared EXPORT vornTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/vorn/vorn.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn)

set(vorn_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)
install(EXPORT vornTargets NAMESPACE vorn:: DESTINATION ${vorn_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vornConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vornConfig.cmake INSTALL_DESTINATION ${vorn_cmake_dir})
# 1.x releases keep the file format and the C API of 1.0.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vornConfig.cmake ${PROJECT_BINARY_DIR}/vornConfigVersion.cmake
  DESTINATION ${vorn_cmake_dir})

# pkg-config: the prefix is found from where the file lies, so that an
# install into any prefix (cmake --install --prefix) gives a correct file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(vorn_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(vorn_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH vorn_pc_up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" vorn_pc_up "${vorn_pc_up}")
  set(vorn_pc_prefix "\${pcfiledir}/${vorn_pc_up}")
  set(vorn_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(vorn_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(vorn_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
list(TRANSFORM VORN_CXX_RUNTIME_LIBS PREPEND "-l" OUTPUT_VARIABLE vorn_pc_libs_private)
list(JOIN vorn_pc_libs_private " " vorn_pc_libs_private)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vorn.pc.in ${PROJECT_BINARY_DIR}/vorn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

file(GLOB vorn_man1 CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
file(GLOB vorn_man3 CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.3)
install(FILES ${vorn_man1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${vorn_man3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
