// The machine's hardware identity: the first drive's ATA identification and
// the network adapters' permanent addresses, read from sysfs under
// $SKYHARBOR_SYSFS_ROOT (default "/sys"). No child process is ever started.
#pragma once

#include <cstddef>
#include <string>

// MD5 text (32 lower-case hex digits) of GetDiskSerial() + GetMacAddresses().
// Keys the users.ini scrambler and is the hwid of the login report.
std::string GetHardwareId();
// First 4 characters of the model, first 4 of the firmware revision, then
// the 20 of the serial number, each with the bytes of every word swapped.
std::string GetDiskSerial();
bool GetPhysicalDriveSerial(std::string* text);
void SwapIdentifyString(unsigned char* bytes, size_t length);
// "AA-BB-CC-DD-EE-FF" per adapter, joined by "+", in the system's order.
std::string GetMacAddresses();
// Position of the next address-shaped run at or after `start`, or npos.
size_t FindMacText(const std::string& text, size_t start);
// Hex digits to bytes, first digit of a pair high; other characters skipped.
std::string ParseHexString(const std::wstring& text);
