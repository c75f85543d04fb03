#pragma once

#include "aws/api/shared_config.h"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::aws::api
{

// One INI file's sections in order, read as Python's RawConfigParser reads it for the AWS CLI: UTF-8,
// "\n", "\r\n" or "\r" line ends, full-line "#"/";" comments only (no inline comments), "=" or ":" at the
// first of either, key names trimmed and lower-cased (ASCII letters only), values trimmed, deeper-indented
// lines continuing the value before them (blank lines inside kept, trailing ones dropped), a repeated
// section or key refused (strict mode), and "[DEFAULT]" values folded into every section that lacks them.
// A value that starts on the next line is botocore's nested form and becomes a subsection, each of its
// lines "key = value". Throws ConfigParseError naming the file and line, never the line's text.
std::vector<Section> parse_ini_sections(std::string_view text, const std::string& file_name);

} // namespace velmora::aws::api
