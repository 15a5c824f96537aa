// Download pipeline and file reading: /twstorage/download_file asks the
// service for the file's stamp and mirrors, reuses a current cached copy or
// has the transfer add-in fetch the container into the cache folder; the
// end callback checks what arrived; /twstorage/get_file hands a cached
// document back, decoded and unpacked in memory.
//
// The cache folder also holds the add-in's private files, so get_file reads
// nothing but a plain document name in it, and never through a link.
#include <sys/stat.h>
#include <tinyxml.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/web/skyharbor/docformats/cachedecode.h"
#include "app/web/skyharbor/docformats/containerstream.h"
#include "app/web/skyharbor/docformats/docfile.h"
#include "app/web/skyharbor/websvrfrmimpl/webtext.h"
#include "httpclient/curl_helper.h"
#include "platform/bstr.h"
#include "platform/files.h"
#include "platform/text.h"
#include "skyhaven/md5.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "twstorage.h"

namespace {

constexpr wchar_t kCacheFolderPrefix[] = L"\\FileCache\\";

// S_OK and the value when the form variable is there and not empty.
bool ReadFormText(IWebSvrOperator* op, const wchar_t* name, std::wstring* value) {
  CComBSTR bstr;
  if (op->GetFormVar(name, &bstr) != S_OK || bstr.IsNull()) return false;
  *value = static_cast<const wchar_t*>(bstr);
  return !value->empty();
}

bool IsHttpUrl(const std::string& url) {
  auto startsNoCase = [&url](std::string_view prefix) {
    return url.size() > prefix.size() && EqualsNoCaseAscii(std::string_view(url).substr(0, prefix.size()), prefix);
  };
  return startsNoCase("http://") || startsNoCase("https://");
}

// A mirror address the transfer add-in may be given: http or https, and
// nothing that would split or bend the mirror list or the request line.
bool IsUsableMirror(const std::string& url) {
  if (!IsHttpUrl(url)) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F || c == '|') return false;
  }
  return true;
}

// The cache name that `filepath` names when it is "\FileCache\" followed by
// a plain document name; empty for anything else.
std::wstring CacheNameOf(const std::wstring& filepath) {
  const std::wstring_view prefix(kCacheFolderPrefix);
  if (filepath.size() <= prefix.size() || filepath.compare(0, prefix.size(), prefix) != 0) return {};
  std::wstring name = filepath.substr(prefix.size());
  if (name.find_first_of(L"/\\") != std::wstring::npos || name.find(L'\0') != std::wstring::npos) return {};
  // Dot names are the folder itself, its parent and the temporary files
  // of replacements in progress: none of them is a document.
  if (name[0] == L'.') return {};
  if (IsPrivateFileName(WideToUtf8(name))) return {};
  return name;
}

// A regular file that is no link.
bool IsPlainFile(const std::wstring& path) {
  struct stat st {};
  return lstat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the file begins with the container's magic. CheckEncodedFile
// answers "not a container" both for foreign files and for damaged
// containers; only the first are documents.
bool HasContainerMagic(const std::wstring& path) {
  const size_t magicLength = std::strlen(_def_AESFILE_HEADER);
  char head[sizeof(_def_AESFILE_HEADER)] = {};
  CDocReadFile file;
  return file.Open(path) && file.ReadAt(0, head, magicLength) &&
         std::memcmp(head, _def_AESFILE_HEADER, magicLength) == 0;
}

// The container check of a download, fed by the transfer as the bytes go
// to the file, so that the end callback needs no second read for the
// digest. Used on the task's worker thread only.
class CArrivalCheck : public ComObject<IDownloadObserver> {
 public:
  void OnRestart() override { m_stream.Restart(); }
  void OnBytes(const void* data, size_t length) override { m_stream.Update(data, length); }
  void OnBlock(std::unique_ptr<unsigned char[]>* block, size_t length, size_t capacity) override {
    m_stream.TakeBlock(block, length, capacity);
  }

  // What CAesFile::CheckEncodedFile answers for the file at `path`: from
  // the bytes seen when the file holds exactly as many, else from the file.
  int Check(const std::wstring& path) {
    uint64_t nSeen = 0;
    const int nResult = m_stream.Finish(&nSeen);
    struct stat st {};
    if (lstat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == nSeen) {
      return nResult;
    }
    return CAesFile::CheckEncodedFile(path.c_str());
  }

 private:
  CContainerStream m_stream;
};

// Asks the transfer add-in to show the task's download to a new check;
// null when it cannot.
CComPtr<IDownloadObserver> WatchArrival(ITransportFile* transport, int taskId) {
  CComPtr<ITransportFile> spTransport(transport);
  CComPtr<ITransportFileObserve> spObserve;
  CComPtr<IDownloadObserver> spCheck(new CArrivalCheck);
  if (spTransport.QueryInterface(&spObserve) != S_OK || spObserve->SetDownloadObserver(taskId, spCheck) != S_OK) {
    return {};
  }
  return spCheck;
}

}  // namespace

HRESULT CTwStorage::OnDownloadFile(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CTwStorage*>(context);
  op->Write(nullptr);
  HRESULT hr = E_FAIL;
  int nTaskId = -1;
  CReplyBuilder reply(&hr);
  // Held to the end: an upload_file of the same document sees this
  // download either not yet checked or started.
  std::optional<CDocumentLocks::Turn> documentTurn;
  {
    const StorageSession session = self->GetSession();
    reply.SetData(L"no login.");
    if (session.strUser.empty()) goto Exit0;
    reply.SetData(L"");

    std::wstring strFileName, strFileId, strDescription, strShow;
    ERROR_CHECK_BOOLEX(ReadFormText(op, L"filename", &strFileName) && ReadFormText(op, L"fileid", &strFileId));
    documentTurn.emplace(self->m_documentLocks, strFileId);
    CComBSTR bstrDescription;
    const bool bHasDescription = op->GetFormVar(L"description", &bstrDescription) == S_OK && !bstrDescription.IsNull();
    if (bHasDescription) strDescription = static_cast<const wchar_t*>(bstrDescription);
    ReadFormText(op, L"showprogress", &strShow);
    const bool bShow = !EqualsNoCaseAscii(std::wstring_view(strShow), L"false");

    hr = self->CheckDownloadVersion(strFileName.c_str(), strFileId.c_str());
    if (hr == STORAGE_E_BACKUP) reply.SetData(kBackupNotWritten);
    ERROR_CHECK_COM(hr);

    std::wstring strStored;
    const std::wstring strShown = ResolveDefaultText(bHasDescription ? strDescription.c_str() : nullptr, &strStored);
    const std::wstring strCoreId = strFileId + L"d";
    hr = self->m_spTransportFile->CreateTask(strFileName.c_str(), strCoreId.c_str(), strShown.c_str(), &nTaskId,
                                             bShow ? 4 : 12, &CTwStorage::DownloadTaskCallback, self);
    if (hr != S_OK) {
      if (SUCCEEDED(hr)) hr = E_FAIL;
      goto Exit0;
    }

    // What the callback and the cache need, fetched before the record is
    // listed so that nobody sees a half-filled record.
    auto* pTask = new CStorageTask;
    pTask->m_nTaskId = nTaskId;
    pTask->m_strFileId = strFileId;
    pTask->m_strFileName = strFileName;
    pTask->m_strDescription = strStored;
    pTask->m_strUserName = session.strUser;
    pTask->m_strPassport = session.strPassport;
    pTask->m_spArrivalCheck = WatchArrival(self->m_spTransportFile, nTaskId);
    {
      CAutoLock lock(self->m_csTasks);
      self->m_vecTasks.push_back(pTask);
    }
    reply.AddData(L"taskid", nTaskId);

    int nSize = 0;
    std::wstring strModified, strUrls;
    hr = self->QueryFileInfo(strFileId.c_str(), &nSize, &strModified, &strUrls);
    ERROR_CHECK_COM_MSG(hr, 5, L"Get File Info Failded before Download.");
    {
      // Only this route and the task's own end callback touch the record
      // now, and the callback cannot run before Download below.
      CAutoLock lock(self->m_csTasks);
      pTask->m_nFileSize = nSize;
      pTask->m_strModified = strModified;
      pTask->m_strDownloadUrls = strUrls;
    }

    const std::wstring strCacheName = MD5String(strFileId.c_str());
    const std::wstring strFinishData = kCacheFolderPrefix + strCacheName;
    if (self->m_bFileCacheEnabled.load() && self->LookupFileCache(strFileId.c_str(), strModified.c_str()) == 0) {
      self->RemoveTask(nTaskId);
      SH_LOG(5, L"Use FileCache:%s", strFinishData.c_str());
      hr = self->m_spTransportFile->SetTaskState(nTaskId, L"finish", L"valid", strFinishData.c_str());
      ERROR_CHECK_COM(hr);
      hr = S_OK;
      goto Exit0;
    }

    std::wstring strLogUrls;
    {
      std::vector<std::wstring> vecUrls;
      const bool bVector = strUrls.compare(0, 7, L"vector:") == 0;
      SplitString(bVector ? strUrls.c_str() + 7 : strUrls.c_str(), L'|', &vecUrls);
      for (const std::wstring& url : vecUrls) {
        if (!strLogUrls.empty()) strLogUrls += L'|';
        strLogUrls += LoggableUrl(url.c_str());
      }
    }
    SH_LOG(5, L"Start Download File:FileName=%s, URL=%s", strFileName.c_str(), strLogUrls.c_str());
    hr = self->m_spTransportFile->Download(nTaskId, strUrls.c_str(), nullptr, nullptr, strFileName.c_str(),
                                           strCacheName.c_str(), 5);
    ERROR_CHECK_COM(hr);
    hr = S_OK;
  }
Exit0:
  if (FAILED(hr) && nTaskId != -1) {
    self->m_spTransportFile->SetTaskState(nTaskId, L"error", nullptr, L"Download Task Start Error.");
    self->RemoveTask(nTaskId);
  }
  op->WriteData(reply.GetReply(), -1);
  return op->End();
}

HRESULT CTwStorage::QueryFileInfo(const wchar_t* fileId, int* size, std::wstring* modified, std::wstring* urls) {
  HRESULT hr = S_OK;
  const std::unique_ptr<CCurlHelper> request = GetApiRequest();
  CCurlHelper* helper = request.get();
  {
    helper->AddPostField(L"id", fileId ? fileId : L"");
    hr = PostApiRequest(helper, (ServerRoot() + L"/zh-cn/i/2.0/files/get/").c_str(), nullptr,
                        StorageApiTimeoutSeconds());
    ERROR_CHECK_COM(hr);

    TiXmlDocument doc;
    ERROR_CHECK_BOOLEX(ParseApiReply(helper, &doc));
    TiXmlElement* pRoot = doc.FirstChildElement("Ro2dav");
    ERROR_CHECK_BOOLEX(pRoot);
    TiXmlElement* pResult = pRoot->FirstChildElement("Result");
    ERROR_CHECK_BOOLEX(pResult);
    const char* szResult = pResult->GetText() ? pResult->GetText() : "";
    if (!EqualsNoCaseAscii(std::string_view(szResult), "OK")) {
      hr = EqualsNoCaseAscii(std::string_view(szResult), "NOTFOUND") ? HRESULT(-3) : E_FAIL;
      SH_LOG(9, L"%s", L"QueryFileInfo Failed, May be File First Save.");
      goto Exit0;
    }
    TiXmlElement* pFiles = pRoot->FirstChildElement("Files");
    ERROR_CHECK_BOOLEX(pFiles);
    TiXmlElement* pFile = pFiles->FirstChildElement("File");
    ERROR_CHECK_BOOLEX(pFile);
    TiXmlElement* pModified = pFile->FirstChildElement("Modified");
    ERROR_CHECK_BOOLEX(pModified);

    if (modified) *modified = Utf8ToWide(pModified->GetText() ? pModified->GetText() : "");
    if (size) {
      if (TiXmlElement* pSize = pFile->FirstChildElement("Size")) {
        const long long value = std::strtoll(pSize->GetText() ? pSize->GetText() : "", nullptr, 10);
        *size = value < 0 ? 0 : value > INT_MAX ? INT_MAX : static_cast<int>(value);
      }
    }
    if (!urls) goto Exit0;

    std::wstring* pStrDownloadURL = urls;
    pStrDownloadURL->clear();
    const std::wstring strKu = KuQuery(GetCurrentUser());
    size_t nMirrors = 0;
    for (TiXmlElement* pDownload = pFile->FirstChildElement("Download"); pDownload;
         pDownload = pDownload->NextSiblingElement("Download")) {
      const std::string url = pDownload->GetText() ? pDownload->GetText() : "";
      // Mirrors come from the remote service: only web addresses reach the
      // transfer add-in.
      if (!IsUsableMirror(url)) {
        SH_LOG(5, L"%s", L"Download address skipped: not an http or https URL.");
        continue;
      }
      if (!pStrDownloadURL->empty()) *pStrDownloadURL += L'|';
      *pStrDownloadURL += Utf8ToWide(url) + strKu;
      ++nMirrors;
    }
    if (pStrDownloadURL->empty()) {
      SH_LOG(5, L"%s", L"ERROR_CHECK_BOOLEX:!pStrDownloadURL->IsEmpty()");
      hr = E_FAIL;
      goto Exit0;
    }
    if (nMirrors > 1) *pStrDownloadURL = L"vector:" + *pStrDownloadURL;
  }
Exit0:
  return hr;
}

int CTwStorage::LookupFileCache(const wchar_t* fileId, const wchar_t* modified) {
  if (!m_spFileCache) return E_FAIL;
  return m_spFileCache->Lookup(MD5String(fileId ? fileId : L"").c_str(), modified);
}

HRESULT CTwStorage::DownloadTaskCallback(int event, void* user, int taskid, void* arg, const char* body,
                                         int length) {
  auto* self = static_cast<CTwStorage*>(user);
  CStorageTask* pTask = nullptr;
  std::wstring strFileId, strUser, strModified;
  CComPtr<IDownloadObserver> spArrivalCheck;
  {
    CAutoLock lock(self->m_csTasks);
    pTask = self->FindTaskLocked(taskid);
    if (!pTask) return E_FAIL;
    strFileId = pTask->m_strFileId;
    strUser = pTask->m_strUserName;
    strModified = pTask->m_strModified;
    if (event != TRANSFER_EVENT_PROGRESS) spArrivalCheck = pTask->m_spArrivalCheck;
  }
  // Only this task's own end callback removes the record, so it stays
  // valid on this thread until the end below.
  if (event == TRANSFER_EVENT_PROGRESS) {
    self->AddSpeedSample(pTask, arg ? *static_cast<double*>(arg) : 0.0);
    self->ApplySpeedLimits(taskid);
    return S_OK;
  }

  const std::wstring strUrl = LoggableUrl(static_cast<const wchar_t*>(arg));
  CComBSTR bstrState, bstrData;
  self->m_spTransportFile->GetTaskState(taskid, &bstrState, nullptr, &bstrData, nullptr, nullptr, nullptr);
  const std::wstring strState = bstrState.str();
  const std::wstring strData = bstrData.str();

  if (EqualsNoCaseAscii(std::wstring_view(strState), L"finish")) {
    WriteLog(4, __FILE__, __LINE__, L"Download File Successful. File=%s, URL=%s", strData.c_str(), strUrl.c_str());
    const std::wstring strCacheName = MD5String(strFileId.c_str());
    const std::wstring strPath = self->m_strCacheDir + strCacheName;
    int nAesRet = spArrivalCheck ? static_cast<CArrivalCheck*>(spArrivalCheck.get())->Check(strPath)
                                 : CAesFile::CheckEncodedFile(strPath.c_str());
    // A container with the right magic whose sizes or digest do not hold
    // is a damaged download, not a foreign document.
    if (nAesRet == AESFILE_S_NOTCONTAINER && HasContainerMagic(strPath)) nAesRet = AESFILE_E_ERROR;
    if (nAesRet <= AESFILE_E_ERROR) {
      DeleteFileW(strPath);
      if (nAesRet == AESFILE_E_VERSION) {
        self->m_spTransportFile->SetTaskState(taskid, strState.c_str(), L"unsupportversion", nullptr);
        WriteLog(4, __FILE__, __LINE__, L"File format version unsupport. File=%s, AesCode=%x", strData.c_str(),
                 nAesRet);
      } else {
        self->m_spTransportFile->SetTaskState(taskid, strState.c_str(), L"invalid", nullptr);
        WriteLog(4, __FILE__, __LINE__, L"File format invalid. File=%s, AesCode=%x", strData.c_str(), nAesRet);
      }
    } else {
      if (self->m_spFileCache) self->m_spFileCache->Add(strCacheName.c_str(), strUser.c_str(), strModified.c_str());
      self->m_spTransportFile->SetTaskState(taskid, strState.c_str(), L"valid", nullptr);
    }
  } else if (!EqualsNoCaseAscii(std::wstring_view(strState), L"cancel")) {
    WriteLog(4, __FILE__, __LINE__, L"Download File Failded(Task has Start, but Failded at last). File=%s, URL=%s",
             strData.c_str(), strUrl.c_str());
    self->ReportError(L"downloadcannotfinish");
  }
  self->ReportTransfer(pTask, false);
  self->RemoveTask(taskid);
  return S_OK;
}

std::wstring CTwStorage::ResolveDefaultText(const wchar_t* text, std::wstring* stored) {
  if (!text) return L"";
  const std::wstring strText = text;
  if (strText.compare(0, 8, L"default:") == 0) return strText.substr(8);
  if (stored) *stored = strText;
  return strText;
}

AesFileBuffer CTwStorage::DecodeCacheFileToMemory(const wchar_t* path, unsigned* length) {
  return ::DecodeCacheFileToMemory(m_aesFile, path, length);
}

HRESULT CTwStorage::OnGetFile(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CTwStorage*>(context);
  // No lock: containers are replaced whole by a rename, so the read sees the
  // old or the new one, and it never waits for another route's work.
  op->Write(nullptr);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  AesFileBuffer document;
  unsigned nLength = 0;
  {
    CComBSTR bstrFileName;
    hr = op->GetFormVar(L"filepath", &bstrFileName);
    if (hr != S_OK || bstrFileName.Length() == 0) {
      bstrFileName.Empty();
      hr = op->GetQueryVar(L"filepath", &bstrFileName);
    }
    ERROR_CHECK_BOOLEX(hr == S_OK && bstrFileName.Length() > 0);

    // Anything but a document in the cache folder counts as missing.
    const std::wstring strName = CacheNameOf(static_cast<const wchar_t*>(bstrFileName));
    const std::wstring strFileFullPath = self->m_strCacheDir + strName;
    if (strName.empty() || !IsPlainFile(strFileFullPath)) {
      SH_LOG(5, L"%s--MSG:%s", L"ERROR_CHECK_BOOLEX:::PathFileExistsW(strFileFullPath)", L"File Not Exist.");
      hr = E_FAIL;
      goto Exit0;
    }

    // Logs its own failures.
    document = self->DecodeCacheFileToMemory(strFileFullPath.c_str(), &nLength);
    if (!document) {
      hr = E_FAIL;
      goto Exit0;
    }
    // The reply takes a signed 32-bit length.
    ERROR_CHECK_BOOLEX(nLength <= static_cast<unsigned>(INT_MAX));
    hr = S_OK;
  }
Exit0:
  if (hr == S_OK) {
    op->WriteData(reinterpret_cast<const char*>(document.get()), static_cast<int>(nLength));
  } else {
    op->WriteData(reply.GetReply(), -1);
  }
  return op->End();
}
