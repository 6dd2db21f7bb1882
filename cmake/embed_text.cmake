# Writes a C++ source that holds the text of INPUT as the constant NAME.
file(READ "${INPUT}" text)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}.\n#include \"build/build_settings.h\"\n\nnamespace ulmik::build {\nextern const char ${NAME}[] = R\"ulmik(${text})ulmik\";\n}  // namespace ulmik::build\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
