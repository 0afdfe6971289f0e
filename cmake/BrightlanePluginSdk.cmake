# The plug-in SDK: the contract header and the headers it includes, nothing
# to link. In-tree plug-ins use the target directly; installed, it is
# find_package(BrightlanePlugin) and the target BrightlanePlugin::sdk.
add_library(brightlane_plugin_sdk INTERFACE)
target_include_directories(brightlane_plugin_sdk INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src/core> $<INSTALL_INTERFACE:include/brightlane>)
target_link_libraries(brightlane_plugin_sdk INTERFACE nlohmann_json::nlohmann_json)
target_compile_features(brightlane_plugin_sdk INTERFACE cxx_std_20)
set_target_properties(brightlane_plugin_sdk PROPERTIES EXPORT_NAME sdk)
install(FILES ${CMAKE_SOURCE_DIR}/src/core/plugins/base_plugin.h DESTINATION include/brightlane/plugins)
install(FILES ${CMAKE_SOURCE_DIR}/src/core/common/errors.h ${CMAKE_SOURCE_DIR}/src/core/common/json.h DESTINATION include/brightlane/common)
install(FILES ${CMAKE_SOURCE_DIR}/src/core/numerics/errors.h DESTINATION include/brightlane/numerics)
install(TARGETS brightlane_plugin_sdk EXPORT BrightlanePluginTargets)
install(EXPORT BrightlanePluginTargets NAMESPACE BrightlanePlugin:: DESTINATION lib/cmake/BrightlanePlugin)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/BrightlanePluginConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/BrightlanePluginConfig.cmake
              ${CMAKE_BINARY_DIR}/BrightlanePluginConfigVersion.cmake
        DESTINATION lib/cmake/BrightlanePlugin)
