# find_package(BrightlanePlugin) for plug-ins built outside the Brightlane
# tree. Gives BrightlanePlugin::sdk; build the plug-in as
#   add_library(my_plugin MODULE my_plugin.cpp)
#   target_link_libraries(my_plugin PRIVATE BrightlanePlugin::sdk)
include(CMakeFindDependencyMacro)
find_dependency(nlohmann_json 3)
include(${CMAKE_CURRENT_LIST_DIR}/BrightlanePluginTargets.cmake)
