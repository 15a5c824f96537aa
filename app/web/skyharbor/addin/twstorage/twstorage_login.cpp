// Login, logout, the login information route, the server root and the
// saved session (users.ini).
//
// A login publishes nothing until it has succeeded: the user name travels
// as "ku" of the login request only, the request keeps its cookies in a
// store of its own, and the server root, the cookies and the session
// strings become the session's only afterwards. So a failed login leaves
// the previous session as it was, and other calls go on meanwhile.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/web/reportcodec/base64_codec.h"
#include "app/web/skyharbor/docformats/filekey.h"
#include "platform/bstr.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "twstorage.h"
#include "userinfoencrypt.h"

namespace {

constexpr const wchar_t kLoginPath[] = L"/zh-cn/i/2.0/auth/login/";
constexpr const wchar_t kLogoutPath[] = L"/zh-cn/i/2.0/auth/logout/";
// Far above any record that the login's form variables can make (five
// texts of at most 1023 bytes each), far below anything that could hurt.
constexpr size_t kMaxUsersIniBytes = 64 * 1024;
// Stored roots read back into a 260-character buffer: 8 bytes of head and
// the root must fit 259 Base64 characters.
constexpr size_t kMaxStoredRootChars = 184;

std::wstring ReadVar(IWebSvrOperator* op, const wchar_t* name, HRESULT* result) {
  CComBSTR bstrValue;
  HRESULT hr = op->GetFormVar(name, &bstrValue);
  if (result) *result = hr;
  return hr == S_OK && !bstrValue.IsNull() ? std::wstring(bstrValue) : std::wstring();
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every character outside the alphabet counts as zero bits; the bytes that
// padding stands for are not data. Kept apart from Base64Codec::Decode, which
// refuses such text: a damaged stored root still reads as something.
std::string Base64Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 3 < text.size(); i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char* p = std::strchr(kBase64, text[i + k]);
      v = (v << 6) | ((p && *p) ? static_cast<uint32_t>(p - kBase64) : 0);
    }
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
  }
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  out.resize(out.size() - std::min(out.size(), padding));
  return out;
}

std::string KeyText(uint32_t t) {
  char key[17];
  std::snprintf(key, sizeof key, "%016x", t);
  return key;
}

}  // namespace

void TransformServerRoot(const wchar_t* text, wchar_t out[260], BOOL store) {
  out[0] = L'\0';
  const std::wstring strText = text ? text : L"";
  std::wstring result;
  if (store) {
    const uint32_t t = static_cast<uint32_t>(std::time(nullptr));
    const std::string key = KeyText(t);
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(t >> (8 * i));
    const uint32_t n = static_cast<uint32_t>(strText.size());
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(n >> (8 * i));
    for (size_t i = 0; i < strText.size(); ++i) bytes += static_cast<char>((strText[i] & 0xFF) ^ key[i % 16]);
    ByteSeq encoded;
    Base64Codec::Encode(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), &encoded);
    result.assign(encoded.begin(), encoded.end());
  } else if (strText.size() % 4 == 0) {
    const std::string bytes = Base64Decode(WideToUtf8(strText));
    if (bytes.size() >= 8) {
      uint32_t t = 0, n = 0;
      for (int i = 0; i < 4; ++i) t |= uint32_t(uint8_t(bytes[i])) << (8 * i);
      for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(bytes[4 + i])) << (8 * i);
      // A length beyond the decoded bytes reads what is there.
      n = std::min<uint32_t>(n, static_cast<uint32_t>(bytes.size() - 8));
      const std::string key = KeyText(t);
      std::string plain;
      for (uint32_t i = 0; i < n; ++i) plain += static_cast<char>(bytes[8 + i] ^ key[i % 16]);
      result = AnsiToWide(plain.c_str());  // up to the first NUL
    }
  }
  if (result.size() > 259) result.clear();
  std::wmemcpy(out, result.c_str(), result.size() + 1);
}

std::wstring CTwStorage::ConfigPath() const { return m_strRootDir + L"/shcfg.ini"; }
std::wstring CTwStorage::UsersIniPath() const { return m_strCacheDir + L"users.ini"; }

bool CTwStorage::ResolveServerRoot(const wchar_t* url, std::wstring* root) {
  std::wstring strDebug;
  if (const char* env = std::getenv("SKYHARBOR_DEBUG_SERVER_ROOT"); env && *env) {
    strDebug = Utf8ToWide(env);
  } else {
    strDebug = GetPrivateProfileStringW(L"Skyharbor", L"DebugServerRoot", L"", ConfigPath());
  }
  if (strDebug.size() > 259) strDebug.resize(259);
  if (!strDebug.empty()) {
    *root = strDebug;
    return false;
  }
  if (url && *url) {
    // An https root stays https: passwords and cookies never travel in the
    // clear.
    *root = url;
    return true;
  }
  const std::wstring strStored = GetPrivateProfileStringW(L"Skyharbor", L"ServerRoot", L"", ConfigPath());
  if (!strStored.empty()) {
    wchar_t buffer[260];
    TransformServerRoot(strStored.substr(0, 259).c_str(), buffer, FALSE);
    *root = buffer;
  } else {
    *root = StorageDefaultServerRoot();
  }
  return false;
}

void CTwStorage::StoreServerRoot(const std::wstring& root) {
  for (wchar_t c : root) {
    // The stored form keeps one byte per character.
    if (c < 0x20 || c > 0x7E) {
      SH_LOG(5, L"%s", L"ServerRoot not stored: only printable ASCII roots can be stored");
      return;
    }
  }
  if (root.size() > kMaxStoredRootChars) {
    SH_LOG(5, L"%s", L"ServerRoot not stored: the root is too long to be stored");
    return;
  }
  wchar_t buffer[260];
  TransformServerRoot(root.c_str(), buffer, TRUE);
  if (!WritePrivateProfileStringW(L"Skyharbor", L"ServerRoot", buffer, ConfigPath())) {
    SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:WritePrivateProfileString(ServerRoot)");
  }
}

HRESULT CTwStorage::OnLogin(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CTwStorage*>(context);
  op->Write(nullptr);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  std::wstring strReply;
  std::lock_guard<std::mutex> turn(self->m_loginTurn);
  {
    const std::wstring strUser = ReadVar(op, L"username", &hr);
    ERROR_CHECK_BOOL(hr == S_OK);
    const std::wstring strPassword = ReadVar(op, L"password", &hr);
    ERROR_CHECK_BOOL(hr == S_OK);
    const std::wstring strType = ReadVar(op, L"type", nullptr);
    const std::wstring strUrl = ReadVar(op, L"url", nullptr);
    const std::wstring strFileKey = ReadVar(op, L"filekey", nullptr);
    std::wstring strPassport = ReadVar(op, L"passport", nullptr);
    if (strPassport.empty()) strPassport = strUser;
    hr = E_FAIL;

    std::wstring strRoot;
    const bool bStoreUrl = self->ResolveServerRoot(strUrl.c_str(), &strRoot);
    hr = self->Login(strRoot, strPassport.c_str(), strUser.c_str(), strPassword.c_str(), strType.c_str(),
                     strFileKey.c_str(), &strReply);
    if (hr == S_OK && bStoreUrl) {
      CAutoLock lock(self->m_csApi);
      self->StoreServerRoot(strRoot);
    }
  }
Exit0:
  if (hr == S_OK) {
    op->WriteData(WideToUtf8(strReply).c_str(), -1);
  } else {
    if (SUCCEEDED(hr)) hr = E_FAIL;  // every failed login answers "error"
    op->WriteData(reply.GetReply(), -1);
  }
  return op->End();
}

HRESULT CTwStorage::Login(const std::wstring& root, const wchar_t* passport, const wchar_t* user,
                          const wchar_t* password, const wchar_t* type, const wchar_t* fileKey, std::wstring* reply) {
  HRESULT hr = S_OK;
  // A login starts a new session: no cookie of the previous one goes with it.
  const std::unique_ptr<CCurlHelper> request = GetLoginRequest();
  CCurlHelper* helper = request.get();
  {
    helper->AddPostField(L"username", user);
    helper->AddPostField(L"password", password);
    std::wstring strUrl;
    // Schemes compare without regard to case: "HTTP://" is plain HTTP too.
    if (root.size() >= 7 && EqualsNoCaseAscii(std::wstring_view(root).substr(0, 7), L"http://")) {
      strUrl = L"https://" + root.substr(7) + kLoginPath;
    } else {
      strUrl = root + kLoginPath;
    }
    hr = PostApiRequestAs(helper, strUrl.c_str(), nullptr, StorageApiTimeoutSeconds(), user ? user : L"");
    ERROR_CHECK_COM(hr);
    if (reply) *reply = helper->m_strResult;
    if (hr != S_OK) {
      // A time-out or cancel leaves no reply to check.
      SH_LOG(5, L"%s", L"ERROR_CHECK_COM:CheckReplyResult(curl.m_strBody)");
      goto Exit0;
    }
    hr = ApiReplyStatusOk(helper) ? CheckReplyResult(helper->m_strBody.c_str()) : E_FAIL;
    ERROR_CHECK_COM(hr);
    hr = SetFileKey(m_aesFile, fileKey);
    ERROR_CHECK_COM(hr);
    {
      CAutoLock lock(m_csApi);
      g_strServerRoot = root;
      m_apiShare.ReplaceCookies(helper);
    }
    const BOOL bPrivate = type && EqualsNoCaseAscii(std::wstring_view(type), L"PRIVATE");
    hr = SaveLoginSession(passport, user, password, fileKey, bPrivate);
  }
Exit0:
  return hr;
}

HRESULT CTwStorage::SaveLoginSession(const wchar_t* passport, const wchar_t* user, const wchar_t* password,
                                     const wchar_t* fileKey, BOOL bPrivate) {
  StorageSession session;
  session.strPassport = passport ? passport : L"";
  session.strUser = user ? user : L"";
  session.strPassword = password ? password : L"";
  session.strFileKey = fileKey ? fileKey : L"";
  session.bPrivate = bPrivate ? 1 : 0;
  {
    CAutoLock apiLock(m_csApi);
    std::lock_guard<std::mutex> lock(m_csSession);
    m_strPassport = session.strPassport;
    m_strCurrentUser = session.strUser;
    m_strPassword = session.strPassword;
    m_bPrivate = session.bPrivate;
    m_strFileKey = session.strFileKey;
  }
  QueryMaxSpeed();
  WriteUsersIni(session);
  if (bPrivate) ResumePersistTasks();
  ReportLogin();
  return S_OK;
}

// Five NUL-ended UTF-16LE strings, scrambled as a whole; a PUBLIC session
// keeps neither password nor key on disk.
HRESULT CTwStorage::WriteUsersIni(const StorageSession& session) {
  HRESULT hr = S_OK;
  {
    std::string bytes;
    auto append = [&bytes](const std::wstring& text) {
      bytes += WideToUtf16LE(text);
      bytes.append(2, '\0');
    };
    append(session.strUser);
    append(session.bPrivate ? session.strPassword : std::wstring());
    append(session.bPrivate ? L"PRIVATE" : L"PUBLIC");
    append(session.bPrivate ? session.strFileKey : std::wstring());
    append(session.strPassport);
    hr = EncryptUserInfo(reinterpret_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    ERROR_CHECK_COM(hr);
    if (!WriteFileAtomic(UsersIniPath(), bytes, 0600)) {
      SH_LOG(5, L"%s", L"ERROR_CHECK_BOOLEX:INVALID_HANDLE_VALUE != hFile");
      hr = E_FAIL;
    }
  }
Exit0:
  return hr;
}

HRESULT CTwStorage::ReadUsersIni(std::wstring* passport, std::wstring* user, std::wstring* password,
                                 std::wstring* type, std::wstring* fileKey) {
  HRESULT hr = S_OK;
  {
    std::string bytes;
    if (!ReadFileBytes(UsersIniPath(), &bytes)) {
      WriteLog(9, __FILE__, __LINE__, L"%s", L"CHECK_BOOLEX:INVALID_HANDLE_VALUE != hFile");
      hr = E_FAIL;
      goto Exit0;
    }
    ERROR_CHECK_BOOLEX(bytes.size() <= kMaxUsersIniBytes);
    hr = DecryptUserInfo(reinterpret_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    ERROR_CHECK_COM(hr);
    std::wstring* outs[] = {user, password, type, fileKey, passport};
    size_t start = 0;
    for (std::wstring* out : outs) {
      out->clear();
      size_t end = start;
      while (end + 1 < bytes.size() && !(bytes[end] == '\0' && bytes[end + 1] == '\0')) end += 2;
      if (end + 1 >= bytes.size()) break;  // not ended within the file
      *out = Utf16LEToWide(std::string_view(bytes).substr(start, end - start));
      start = end + 2;
    }
    std::fill(bytes.begin(), bytes.end(), '\0');
    hr = passport->empty() ? E_FAIL : S_OK;
  }
Exit0:
  return hr;
}

HRESULT CTwStorage::DeleteUsersIni() {
  DeleteFileW(UsersIniPath());
  return S_OK;
}

HRESULT CTwStorage::OnLogout(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CTwStorage*>(context);
  op->Write(nullptr);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);

  const HRESULT hrCancel = self->CancelAllTasks();

  std::lock_guard<std::mutex> turn(self->m_loginTurn);
  const std::unique_ptr<CCurlHelper> request = self->GetApiRequest();
  CCurlHelper* helper = request.get();
  {
    std::wstring strRoot;
    {
      CAutoLock lock(self->m_csApi);
      self->EndSession();
      strRoot = g_strServerRoot;
    }
    if (FAILED(hrCancel)) {
      SH_LOG(5, L"%s", L"ERROR_CHECK_COM:hr");
      hr = hrCancel;
      goto Exit0;
    }
    hr = self->PostApiRequest(helper, (strRoot + kLogoutPath).c_str(), nullptr, StorageApiTimeoutSeconds());
    ERROR_CHECK_COM(hr);
    self->DeleteUsersIni();
  }
Exit0:
  if (hr == S_OK) {
    op->WriteData(helper->m_strBody.c_str(), -1);
  } else {
    op->WriteData(reply.GetReply(), -1);
  }
  // The session is over whatever the service said: its cookies go.
  self->m_apiShare.ReplaceCookies(nullptr);
  return op->End();
}

HRESULT CTwStorage::OnGetLoginInfo(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CTwStorage*>(context);
  op->Write(nullptr);
  const StorageSession session = self->GetSession();
  HRESULT hr = S_OK;
  CReplyBuilder reply(&hr);
  reply.AddData(L"name", session.strUser.c_str());
  reply.AddData(L"type", session.bPrivate ? L"PRIVATE" : L"PUBLIC");
  op->WriteData(reply.GetReply(), -1);
  return op->End();
}
