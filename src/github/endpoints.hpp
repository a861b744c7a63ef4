// Where GitHub is, and who we are to its OAuth service.
//
// The web host (device flow) and the API host (REST, the user request)
// default to GitHub's public hosts; RUVO_GITHUB_URL and RUVO_GITHUB_API_URL
// override them (GitHub Enterprise, tests against a local stand-in).
//
// The OAuth client identifier of the device flow is a build setting
// (-DRUVO_OAUTH_CLIENT_ID=...) that the RUVO_OAUTH_CLIENT_ID environment
// variable overrides. There is no built-in value: without one, device-flow
// authorisation fails at once and says how to set one.
//
// Every function reads the environment anew.
#pragma once

#include <string>

#include "util/error.hpp"

namespace ruvo::github {

// "https://github.com" or RUVO_GITHUB_URL, without a trailing "/".
std::string WebBaseURL();
// "https://api.github.com" or RUVO_GITHUB_API_URL, without a trailing "/".
std::string APIBaseURL();

// The device-code and token endpoints on the web host.
std::string DeviceCodeURL();
std::string AccessTokenURL();

// RUVO_OAUTH_CLIENT_ID when set and non-empty, else the build setting
// (possibly empty).
std::string OAuthClientID();

// The message given when no client identifier is set.
extern const char* const kNoClientIDMessage;

}  // namespace ruvo::github
