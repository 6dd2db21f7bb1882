# Generation steps for the build settings the helper and its tools carry.

# The trust anchor: the given PEM file, or, without one, a development
# identity made by the build (its CA is embedded, so that a fresh build can
# sign its own client). Defines the library ulmik_build_settings.
function(ulmik_embed_trust_anchor)
  if(ULMIK_TRUST_ANCHOR)
    set(anchor_pem ${ULMIK_TRUST_ANCHOR})
    set(anchor_depends ${ULMIK_TRUST_ANCHOR})
  else()
    set(anchor_pem ${ULMIK_DEV_IDENTITY_DIR}/dev-ca.pem)
    add_custom_command(
      OUTPUT ${ULMIK_DEV_IDENTITY_DIR}/dev-ca.pem ${ULMIK_DEV_IDENTITY_DIR}/dev-ca.key
             ${ULMIK_DEV_IDENTITY_DIR}/dev-team.pem ${ULMIK_DEV_IDENTITY_DIR}/dev-team.key
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ULMIK_DEV_IDENTITY_DIR}
      COMMAND ulmik-dev-identity ${ULMIK_DEV_IDENTITY_DIR} ${ULMIK_DEVELOPER_TEAM_IDENTIFIER}
      DEPENDS ulmik-dev-identity
      COMMENT "Making the development signing identity")
    set(anchor_depends ${anchor_pem} ulmik-dev-identity)
  endif()
  set(source ${CMAKE_BINARY_DIR}/generated/embedded_anchor.cc)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${anchor_pem} -DOUTPUT=${source} -DNAME=trustAnchorPem
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${anchor_depends} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake)
  add_library(ulmik_build_settings STATIC ${source})
  target_include_directories(ulmik_build_settings PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()

# The helper's information property list, as a source that puts it in the
# ELF section .info_plist:
#   objcopy --dump-section .info_plist=/dev/stdout ulmik-helper
# Its SMAuthorizedClients requirement names the client application and the
# team. Sets <out_var> to the generated source.
function(ulmik_generate_info_plist template out_var)
  cmake_host_system_information(RESULT ULMIK_BUILD_MACHINE QUERY OS_RELEASE)
  set(ULMIK_AUTHORIZED_CLIENTS_XML
      "identifier &quot;${ULMIK_CLIENT_APPLICATION_IDENTIFIER}&quot; and anchor apple generic and certificate leaf[subject.OU] = &quot;${ULMIK_DEVELOPER_TEAM_IDENTIFIER}&quot;")
  configure_file(${template} ${CMAKE_BINARY_DIR}/generated/Info.plist @ONLY)
  file(READ ${CMAKE_BINARY_DIR}/generated/Info.plist ULMIK_INFO_PLIST)
  set(source ${CMAKE_BINARY_DIR}/generated/info_plist.cc)
  file(WRITE ${source}.tmp
       "// Generated: the helper's information property list.\n"
       "__attribute__((section(\".info_plist\"), used)) const char ulmikInfoPlist[] = R\"ulmik(${ULMIK_INFO_PLIST})ulmik\";\n")
  file(COPY_FILE ${source}.tmp ${source} ONLY_IF_DIFFERENT)
  set(${out_var} ${source} PARENT_SCOPE)
endfunction()

# The client requirement compiled at build time by the helper's own
# requirement compiler (ulmik-requirement-check, built first): a text that
# does not compile fails the build, naming the setting and the reason,
# instead of making a helper that refuses every client. `target` (the
# daemon) depends on the check.
function(ulmik_check_client_requirement target)
  add_executable(ulmik-requirement-check service/requirement_check.cc)
  target_link_libraries(ulmik-requirement-check PRIVATE ulmik_codesign ulmik_build_settings)
  set(stamp ${CMAKE_BINARY_DIR}/generated/client_requirement.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ulmik-requirement-check
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ulmik-requirement-check ${CMAKE_BINARY_DIR}/generated/build/build_settings.h
    COMMENT "Compiling the client requirement (ULMIK_CLIENT_REQUIREMENT)"
    VERBATIM)
  add_custom_target(ulmik_client_requirement_checked DEPENDS ${stamp})
  add_dependencies(${target} ulmik_client_requirement_checked)
endfunction()
