#pragma once
#include <string>
#include <unordered_map>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

// Reads the properties file at path into a map of trimmed, non-empty keys and values; a later
// line wins over an earlier one. Ends the process with status 2 when the file cannot be
// opened or read.
std::unordered_map<std::string, std::string> initConfig(const std::string& path);

// The responder: answers every request with the identification string.
void returnMd5String(kestrin::http::ResponseWriter& response, const kestrin::http::Request& request);
