#pragma once
// The country of an IPv4 address ("geoip.data"), whether the user excludes a country
// ("countries.data") and the flag picture of a country code.
//
// Each thread keeps its own connection to "geoip.data"; the excluded countries come from
// the snapshot of "countries.data" (modSettings). Rating never touches pictures: a flag is
// loaded only when asked for (by the windows that show it), once per code, a missing one
// remembered as missing.
#include <QImage>
#include <cstdint>
#include <filesystem>
#include <string>

class clsCountry {
 public:
  // The flag of a two-letter code; a null image when there is none.
  QImage ConvertCountryCodeToResource(const std::string& code) const;
  // The address as one decimal number; "" when it has fewer than four pieces.
  std::string IPAsString(const std::string& address) const;
  void LookupCountry(const std::string& address);
  // The flag of the country found; loads the picture (asked for only where it is shown).
  QImage GetPicture() const;
  std::string GetCountryCode() const { return m_strCountryCode; }
  std::string GetCountry() const { return m_strCountry; }
  void InitializeVariables();
  bool IsCountryFault(const std::string& code) const;
  std::string ErrorAsString() const { return m_strError; }
  int32_t ErrorAsNumber() const { return m_nError; }

  // Where the flag pictures stand (one "<code>.png" per code).
  static std::filesystem::path FlagFolder();

 private:
  std::string m_strError;
  int32_t m_nError = 0;
  std::string m_strCountryCode;
  std::string m_strCountry;
};
