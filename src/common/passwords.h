// Passwords in URLs, kept out of every line the client and the relay show.
#pragma once

#include <string>
#include <string_view>

/// `text` with the password of every URL in it shown as "***": in "scheme://user:secret@host"
/// and in its percent-encoded form ("scheme%3A%2F%2Fuser%3Asecret%40host"), the secret.
std::string hide_passwords(std::string_view text);
