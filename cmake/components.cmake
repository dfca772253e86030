# The real sibling components, each in the folder of its module name. They
# build into one library, ha_components; a folder's sources are picked up as
# they appear.
set(HA_COMPONENT_DIRS
  handlerworkers/cluster
  qvlog
  utilities/config
  utilities/util
  utilities/ha/conf
  utilities/ha/store
  utilities/ha/node
  utilities/ha/models/clusterhealth
  utilities/ha/facts
  utilities/ha/models/healthhistory
  utilities/ha/tunable
  utilities/ha/stat
  utilities/ha/stat_utils
  utilities/ha/monitor_self_node
  utilities/ha/common_utils
  utilities/ha/postgres
  utilities/ha/es
  utilities/ha/mq
  utilities/ha/state
  utilities/ha/platform
)
set(HA_COMPONENT_SOURCES "")
foreach(dir IN LISTS HA_COMPONENT_DIRS)
  file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND HA_COMPONENT_SOURCES ${dir_sources})
endforeach()

# The whole-file writes of the common utilities, a library of their own: the
# test fakes of the common utilities write through the same code without
# linking the components.
set(HA_FILE_REPLACEMENT_SOURCE ${PROJECT_SOURCE_DIR}/utilities/ha/common_utils/file_replacement.cpp)
list(REMOVE_ITEM HA_COMPONENT_SOURCES ${HA_FILE_REPLACEMENT_SOURCE})
add_library(ha_file_replacement STATIC ${HA_FILE_REPLACEMENT_SOURCE})
target_include_directories(ha_file_replacement PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ha_file_replacement PUBLIC ha_contracts)

if(HA_COMPONENT_SOURCES)
  add_library(ha_components STATIC ${HA_COMPONENT_SOURCES})
  target_include_directories(ha_components PUBLIC ${PROJECT_SOURCE_DIR})
  # The component headers show the module, the contracts and the logging
  # library (qvlog.h); every other library stays behind their sources.
  target_link_libraries(ha_components
    PUBLIC ha_health ha_contracts ha_file_replacement spdlog::spdlog
    PRIVATE fmt::fmt tomlplusplus::tomlplusplus
            PkgConfig::LIBPQ PkgConfig::SQLITE3 PkgConfig::LIBCURL PkgConfig::RABBITMQ
            PkgConfig::LIBPROC2 OpenSSL::SSL OpenSSL::Crypto)
endif()
