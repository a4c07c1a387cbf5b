# orvantis_embed_text(TARGET <target> FILE <path> SYMBOL <name> NAMESPACE <ns>)
#
# Compiles the bytes of FILE into TARGET as `extern const std::string_view <ns>::<name>`.
# The source is generated at build time and again whenever FILE changes. The bytes are
# written as a char array, so any content (quotes, backslashes, UTF-8, NUL) survives as is.
# The code that uses the symbol declares it itself:
#   namespace <ns> { extern const std::string_view <name>; }
#
# This file is also the generator: the build runs it with `cmake -P` and the variables
# EMBED_INPUT, EMBED_OUTPUT, EMBED_SYMBOL and EMBED_NAMESPACE.

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_OUTPUT)
  file(READ "${EMBED_INPUT}" hex HEX)
  get_filename_component(input_name "${EMBED_INPUT}" NAME)
  set(content "// Generated from ${input_name} by EmbedText.cmake; edit that file instead.\n")
  string(APPEND content "#include <string_view>\n\nnamespace ${EMBED_NAMESPACE} {\n\n")
  string(APPEND content "extern const std::string_view ${EMBED_SYMBOL};\n")
  if(hex STREQUAL "")
    string(APPEND content "const std::string_view ${EMBED_SYMBOL}{};\n")
  else()
    # Sixteen bytes per line keep the generated file readable.
    string(REPEAT "[0-9a-f]" 32 line_of_hex)
    string(REGEX REPLACE "(${line_of_hex})" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND content "\nnamespace {\nconstexpr char ${EMBED_SYMBOL}_bytes[] = {\n${bytes}\n};\n}  // namespace\n\n")
    string(APPEND content "const std::string_view ${EMBED_SYMBOL}{${EMBED_SYMBOL}_bytes, sizeof(${EMBED_SYMBOL}_bytes)};\n")
  endif()
  string(APPEND content "\n}  // namespace ${EMBED_NAMESPACE}\n")
  file(WRITE "${EMBED_OUTPUT}" "${content}")
  return()
endif()

function(orvantis_embed_text)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;FILE;SYMBOL;NAMESPACE" "")
  foreach(required TARGET FILE SYMBOL NAMESPACE)
    if(NOT arg_${required})
      message(FATAL_ERROR "orvantis_embed_text: ${required} is required")
    endif()
  endforeach()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvantis_embed_text: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()

  get_filename_component(input "${arg_FILE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "::" "_" ns_part "${arg_NAMESPACE}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${arg_TARGET}_${ns_part}_${arg_SYMBOL}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}"
            "-DEMBED_INPUT=${input}"
            "-DEMBED_OUTPUT=${output}"
            "-DEMBED_SYMBOL=${arg_SYMBOL}"
            "-DEMBED_NAMESPACE=${arg_NAMESPACE}"
            -P "${script}"
    DEPENDS "${input}" "${script}"
    COMMENT "Embedding ${arg_FILE} as ${arg_NAMESPACE}::${arg_SYMBOL}"
    VERBATIM)
  target_sources(${arg_TARGET} PRIVATE "${output}")
endfunction()
