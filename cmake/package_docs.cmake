# Run by CPack after it staged the install and before it packs the Debian
# package: adds the files that only the package carries, in the package's
# documentation folder: its copyright file and its changelog, compressed as
# Debian wants it (gzip -9n: best compression, no name or time stamp).
set(doc_dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_HA_HEALTH_DOCDIR}")
file(MAKE_DIRECTORY "${doc_dir}")
file(COPY_FILE "${CPACK_HA_HEALTH_DEB_DIR}/copyright" "${doc_dir}/copyright")
execute_process(
  COMMAND gzip -9n -c "${CPACK_HA_HEALTH_DEB_DIR}/changelog"
  OUTPUT_FILE "${doc_dir}/changelog.Debian.gz"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of ${CPACK_HA_HEALTH_DEB_DIR}/changelog failed: ${status}")
endif()
