// Uploads: the /twstorage/upload_file route packs the posted document into
// a single-entry 7z archive and its container in the cache folder, records
// the pending upload in tasklist.xml and starts it (StartUpload, also used by
// the resumption after a PRIVATE login); the transfer add-in posts the
// container on a worker thread and calls UploadTaskCallback, whose last step
// registers the upload with "files/upload" and moves the cached container to
// the name of the new file id.
//
// The cache file of a file id is its container: nothing plain is ever
// written under that predictable name. The document is packed and encrypted
// in memory and the container written once, atomically; without a document
// key the upload is refused rather than sent as plain text.
#include <tinyxml.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/web/skyharbor/websvrfrmimpl/webtext.h"
#include "app/web/skyharbor/docformats/docfile.h"
#include "platform/bstr.h"
#include "platform/files.h"
#include "platform/text.h"
#include "app/web/skyharbor/docformats/sevenzwriter.h"
#include "skyhaven/md5.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "twstorage.h"

namespace {

constexpr wchar_t kFilesInitPath[] = L"/zh-cn/i/2.0/files/init/";
constexpr wchar_t kFilesUploadPath[] = L"/zh-cn/i/2.0/files/upload/";
constexpr wchar_t kStartError[] = L"Upload Task Start Error.";

// The form text of an upload body ends at its first NUL; the document
// follows. Variables are only ever looked up in the form text, so bytes of
// the document can never pose as a variable.
struct UploadForm {
  bool Parse(const char* body, int length) {
    if (!body || length <= 0) return false;
    const void* nul = std::memchr(body, '\0', static_cast<size_t>(length));
    if (!nul) return false;
    form = std::string_view(body, static_cast<const char*>(nul) - body);
    document = static_cast<const char*>(nul) + 1;
    documentLength = static_cast<size_t>(length) - form.size() - 1;
    return true;
  }
  // False when the variable is absent.
  bool Get(const char* name, std::wstring* value) const {
    std::string decoded;
    if (!FindFormVar(form, name, &decoded)) return false;
    *value = Utf8ToWide(decoded);
    return true;
  }

  std::string_view form;
  const char* document = nullptr;
  size_t documentLength = 0;
};

// A document name is also the name of the 7z entry and of the backup copy:
// it must be a plain file name.
bool IsPlainDocumentName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    if (c == L'/' || c == L'\\' || c < 0x20) return false;
  }
  return true;
}

const wchar_t* OrNull(bool present, const std::wstring& text) { return present ? text.c_str() : nullptr; }

std::wstring TextOf(const TiXmlElement* element) {
  return element && element->GetText() ? Utf8ToWide(element->GetText()) : std::wstring();
}

// Size and MD5 of a container, read in pieces: only the digest is needed,
// and a large container need not be held in memory for it.
bool SizeAndMd5OfFile(const wchar_t* path, uint64_t* size, std::wstring* md5) {
  CDocReadFile file;
  if (!path || !file.Open(path)) return false;
  // On the heap: route handlers run on web server threads with small stacks.
  std::string piece(64 * 1024, '\0');
  CMD5 digest;
  *size = 0;
  for (;;) {
    const long long n = file.Read(piece.data(), piece.size());
    if (n < 0) return false;
    if (n == 0) break;
    digest.Update(piece.data(), static_cast<size_t>(n));
    *size += static_cast<uint64_t>(n);
  }
  *md5 = digest.FinalHex();
  return true;
}

bool IsOk(const TiXmlElement* result) {
  return result && result->GetText() && EqualsNoCaseAscii(std::string_view(result->GetText()), "OK");
}

}  // namespace

HRESULT CTwStorage::OnUploadFile(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CTwStorage*>(context);
  // The body first: a body over the cap is answered by the frame with its
  // own status line, which must not follow a header already sent.
  char* pBody = nullptr;
  int nBody = 0;
  op->GetBody(&pBody, &nBody);
  op->Write(nullptr);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  reply.SetData(L"param error.");
  {
    UploadForm form;
    std::wstring strFileId, strFileName, strUserName, strParent, strTags, strDescription, strShow;
    const bool bForm = form.Parse(pBody, nBody);
    ERROR_CHECK_BOOL(bForm);
    form.Get("fileid", &strFileId);
    form.Get("filename", &strFileName);
    ERROR_CHECK_BOOL(strFileId.length() > 0);
    ERROR_CHECK_BOOL(strFileName.length() > 0);
    ERROR_CHECK_BOOL(IsPlainDocumentName(strFileName));

    reply.SetData(L"no login.");
    ERROR_CHECK_BOOL(self->GetCurrentUser().length() > 0);

    // Every variable is checked before the cache is touched. The user name
    // travels unescaped in the upload's multipart fields, where "&" and "="
    // would split it.
    reply.SetData(L"param error.");
    form.Get("username", &strUserName);
    ERROR_CHECK_BOOL(strUserName.length() > 0);
    ERROR_CHECK_BOOL(strUserName.find_first_of(L"&=") == std::wstring::npos);
    const bool bParent = form.Get("parent", &strParent);
    const bool bTags = form.Get("tags", &strTags);
    const bool bDescription = form.Get("description", &strDescription);
    form.Get("showprogress", &strShow);
    const BOOL bShow = EqualsNoCaseAscii(std::wstring_view(strShow), L"false") ? FALSE : TRUE;
    ERROR_CHECK_BOOL(form.documentLength <= static_cast<size_t>(INT_MAX));
    const int nDocLength = static_cast<int>(form.documentLength);

    reply.SetData(L"operate temp file error.");
    const std::wstring strCachePath = self->m_strCacheDir + MD5String(strFileId.c_str());
    CreateDir(strCachePath.c_str());
    AesFileBuffer archive;
    size_t nArchive = 0;
    int nSave = 0;
    {
      // Packed before the document's turn is taken: packing a large
      // document takes seconds, and only other packings wait for it.
      CPackingSlots::Slot slot(self->m_packingSlots);
      const int bRet =
          CompressBufferTo7zInMemory(strFileName.c_str(), form.document, form.documentLength, &archive, &nArchive);
      ERROR_CHECK_BOOL_MSG(bRet, 4, L"Compress file failded!");
    }
    // From the container's write to the task's start: a download_file of
    // the same document sees either none of this upload or all of it.
    CDocumentLocks::Turn documentTurn(self->m_documentLocks, strFileId);
    {
      // Written whole and flushed under a temporary name, then renamed over
      // the old container: a get_file meanwhile reads the old one or the
      // new one. The write takes the disk's time, so it happens before the
      // task-list lock; only the rename goes with the listed task, so that
      // a completion or cancel of an earlier save of this file sees both or
      // neither.
      CDocReplaceFile container(strCachePath);
      const int nr = self->m_aesFile.EncodeBufferToFile(archive.get(), nArchive, &container);
      ERROR_CHECK_BOOL_MSG(AESFILE_E_ERROR < nr, 4, L"Encode file failded!");
      if (nr == AESFILE_S_NOKEY) {
        // Nothing was written: a document is never sent in the clear.
        reply.SetData(L"no file key.");
        SH_LOG(4, L"%s", L"ERROR_CHECK_BOOLEX:AESFILE_S_NOKEY != nr--MSG:Upload refused without a document key.");
        goto Exit0;
      }
      CAutoLock listLock(self->m_csTaskList);
      const bool bRenamed = container.Commit();
      ERROR_CHECK_BOOL_MSG(bRenamed, 4, L"Encode file failded!");
      nSave = self->NewSaveLocked(strFileId);
      self->AddPersistTask(strUserName.c_str(), strFileId.c_str(), strFileName.c_str(), OrNull(bParent, strParent),
                           OrNull(bTags, strTags), OrNull(bDescription, strDescription), strCachePath.c_str(),
                           nDocLength, bShow);
    }
    archive.reset();

    reply.SetData(L"visit za2v error.");
    int nTaskId = -1;
    std::wstring strSubcode;
    const HRESULT hrStart =
        self->StartUpload(strUserName.c_str(), strFileName.c_str(), strFileId.c_str(), OrNull(bParent, strParent),
                          OrNull(bTags, strTags), OrNull(bDescription, strDescription), strCachePath.c_str(),
                          nDocLength, &nTaskId, &strSubcode, -1, bShow, nSave);
    if (hrStart == -4) {
      CStorageTask save;
      save.m_strFileId = strFileId;
      save.m_strFileName = strFileName;
      save.m_strUserName = strUserName;
      save.m_nSave = nSave;
      self->ForgetSave(save);
      SH_LOG(4, L"Upload File Version Diff!(Before Upload). File=%s", strFileName.c_str());
      reply.SetCode(L"fileversionconflict");
      reply.SetData(L"Upload File Version Conflict.");
    } else if (hrStart != S_OK) {
      if (nTaskId != -1 && self->m_spTransportFile)
        self->m_spTransportFile->SetTaskState(nTaskId, L"error", nullptr, kStartError);
      if (strSubcode != L"NOSPACE") reply.SetCode(L"taskinitfailed");
      if (hrStart == STORAGE_E_BACKUP) reply.SetData(kBackupNotWritten);
      reply.AddData(L"subcode", strSubcode.c_str());
      if (bShow && strSubcode == L"NOSPACE" && self->m_spNetDiskTray) {
        const std::wstring strContent =
            L"<html><FONT size=2>文件“" + strFileName + L"”上传失败，网络空间不足。</FONT></html>";
        const std::string strNotice = "popupmode=blend&showtime=36000000&caption=" + UrlEncode(L"上传文件") +
                                      "&content=" + UrlEncode(strContent.c_str()) + "&height=150&width=280";
        self->m_spNetDiskTray->PushMessage(Utf8ToWide(strNotice).c_str());
      }
      SH_LOG(4, L"Upload File Filded(Before Start Task). File=%s, ErrorCode=%s", strFileName.c_str(),
             strSubcode.c_str());
    } else {
      reply.AddData(L"taskid", nTaskId);
      hr = S_OK;
      SH_LOG(4, L"Upload File Start Task Successfully. File=%s, TaskId=%d", strFileName.c_str(), nTaskId);
    }
  }
Exit0:
  op->WriteData(reply.GetReply(), -1);
  return op->End();
}

HRESULT CTwStorage::StartUpload(const wchar_t* user, const wchar_t* fileName, const wchar_t* fileId,
                                const wchar_t* parent, const wchar_t* tags, const wchar_t* description,
                                const wchar_t* localPath, int docLength, int* taskId, std::wstring* subcode,
                                int retry, BOOL show, int save) {
  HRESULT hr = S_OK;
  int nLocalTaskId = -1;
  if (!taskId) taskId = &nLocalTaskId;
  // The whole container is read for its digest outside every lock: other
  // routes do not wait for the disk.
  uint64_t nContainer = 0;
  std::wstring strMd5;
  const bool bOpen = SizeAndMd5OfFile(localPath, &nContainer, &strMd5);
  {
    std::wstring strCheckedStamp;
    const int nCheck = CheckUploadVersion(fileName, fileId, &strCheckedStamp);
    if (nCheck < 0) {
      SH_LOG(9, L"%s--MSG:%s", L"CHECK_COM:hr", L"Upload File Version Conflict!");
      hr = nCheck;
      goto Exit0;
    }
    ERROR_CHECK_BOOLEX(bOpen);
    ERROR_CHECK_BOOLEX(nContainer <= static_cast<uint64_t>(INT_MAX));
    const int nFileSize = static_cast<int>(nContainer);

    std::wstring strUrls, strResult;
    hr = RequestUploadServers(GetApiRequest().get(), user, parent, fileName, nFileSize, strMd5.c_str(), &strUrls,
                              &strResult);
    if (subcode) *subcode = strResult;
    if (hr != S_OK) goto Exit0;

    CStorageTask record;
    const std::wstring strShown = ResolveDefaultText(description, &record.m_strDescription);
    ERROR_CHECK_BOOLEX(m_spTransportFile);
    hr = m_spTransportFile->CreateTask(fileName, fileId, strShown.c_str(), taskId,
                                       show ? TRANSFER_FLAG_UPLOAD : TRANSFER_FLAG_UPLOAD | TRANSFER_FLAG_HIDDEN,
                                       &CTwStorage::UploadTaskCallback, this);
    ERROR_CHECK_COM(hr);
    record.m_nTaskId = *taskId;
    record.m_strFileId = fileId ? fileId : L"";
    record.m_strPassport = GetPassport();
    record.m_strUserName = user ? user : L"";
    record.m_strFileName = fileName ? fileName : L"";
    record.m_nFileSize = nFileSize;
    record.m_nOriginalSize = docLength;
    record.m_strMd5 = strMd5;
    record.m_strUploadUrls = strUrls;
    record.m_bShow = show ? 1 : 0;
    record.m_strParent = parent ? parent : L"";
    record.m_strTags = tags ? tags : L"";
    record.m_strModified = strCheckedStamp;
    record.m_nSave = save;
    // The file cache step fills in the server's stamp; the transfer has not
    // started, so the record is complete before anyone else can see it.
    AddUploadToFileCache(&record);
    {
      CAutoLock tasksLock(m_csTasks);
      m_vecTasks.push_back(new CStorageTask(record));
    }

    const std::string strPost = "username=" + WideToUtf8(record.m_strUserName) +
                                "&filename=" + UrlEncode(fileName) + "&NOP=na&filesize=" +
                                std::to_string(nFileSize) + "&md5=" + WideToUtf8(strMd5) + "&company=tarnwell";
    const std::wstring strPostField = Utf8ToWide(strPost);
    SH_LOG(9, L"Upload File PostData:%s", strPostField.c_str());
    const std::wstring strHeader = L"Client-Key:pc-" + StorageClientKey() + L"&User-Agent:NRV&Expect:";
    hr = m_spTransportFile->Upload(*taskId, strUrls.c_str(), strHeader.c_str(), strPostField.c_str(), L"file",
                                   localPath, fileId, retry);
    ERROR_CHECK_COM(hr);
    hr = S_OK;
  }
Exit0:
  if (hr != S_OK && *taskId != -1) {
    if (m_spTransportFile) m_spTransportFile->SetTaskState(*taskId, L"error", nullptr, kStartError);
    RemoveTask(*taskId);
  }
  return hr;
}

HRESULT CTwStorage::RequestUploadServers(CCurlHelper* helper, const wchar_t* user, const wchar_t* parent,
                                         const wchar_t* fileName, int containerLength, const wchar_t* md5,
                                         std::wstring* urls, std::wstring* result) {
  HRESULT hr = S_OK;
  {
    helper->AddPostField(L"username", user);
    helper->AddPostField(L"parent", parent);
    helper->AddPostField(L"filename", fileName);
    helper->AddPostField(L"filesize", std::to_wstring(containerLength).c_str());
    helper->AddPostField(L"md5", md5);
    hr = PostApiRequest(helper, (ServerRoot() + kFilesInitPath).c_str(), nullptr, StorageApiTimeoutSeconds());
    ERROR_CHECK_COM(hr);
    hr = E_FAIL;
    TiXmlDocument doc;
    ERROR_CHECK_BOOL(ParseApiReply(helper, &doc));
    TiXmlElement* pRoot = doc.FirstChildElement("Ro2dav");
    ERROR_CHECK_BOOL(pRoot);
    TiXmlElement* pResult = pRoot->FirstChildElement("Result");
    ERROR_CHECK_BOOL(pResult);
    if (result) *result = TextOf(pResult);
    ERROR_CHECK_BOOL(IsOk(pResult));
    TiXmlElement* pFServers = pRoot->FirstChildElement("FServers");
    ERROR_CHECK_BOOL(pFServers);
    std::wstring strSvrURL;
    for (TiXmlElement* e = pFServers->FirstChildElement("FServer"); e; e = e->NextSiblingElement("FServer")) {
      if (!strSvrURL.empty()) strSvrURL += L'|';
      // The user name is percent-encoded like in every other remote URL;
      // the server reads back the same name.
      strSvrURL += TextOf(e) + L"/uploadex/" + KuQuery(user ? user : L"");
    }
    ERROR_CHECK_BOOL(!strSvrURL.empty());
    MakeUrlVector(&strSvrURL);
    if (urls) *urls = strSvrURL;
    hr = S_OK;
  }
Exit0:
  if (FAILED(hr)) {
    SH_LOG(4, L"%s--MSG:%s", L"SUCCEEDED(hr)", L"Get UploadFileServer Failded.");
    SH_LOG(9, L"%s--MSG:%s", L"SUCCEEDED(hr)", helper->m_strResult.c_str());
  }
  return hr;
}

void CTwStorage::MakeUrlVector(std::wstring* urls) {
  if (!urls) return;
  std::vector<std::wstring> pieces;
  SplitString(urls->c_str(), L'|', &pieces);
  if (pieces.size() < 2) return;
  std::wstring joined = L"vector:";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined += L'|';
    joined += pieces[i];
  }
  *urls = joined;
}

HRESULT CTwStorage::AddUploadToFileCache(CStorageTask* task) {
  // A query that fails says nothing about the server's version: the stamp
  // that the check before the upload saw (the record's) stays. An empty one
  // would make the check after the transfer see a conflict that is none.
  std::wstring strModified;
  const HRESULT hr = QueryFileInfo(task->m_strFileId.c_str(), nullptr, &strModified, &task->m_strDownloadUrls);
  if (SUCCEEDED(hr) || hr == -3) task->m_strModified = strModified;
  if (!m_spFileCache) return E_FAIL;
  return m_spFileCache->Add(MD5String(task->m_strFileId.c_str()).c_str(), task->m_strUserName.c_str(),
                            task->m_strModified.c_str());
}

HRESULT CTwStorage::UploadTaskCallback(int event, void* user, int taskid, void* arg, const char* body, int length) {
  auto* self = static_cast<CTwStorage*>(user);
  // A copy, taken under the lock: the record may go once the lock is free.
  CStorageTask task;
  bool bFound = false;
  {
    CAutoLock lock(self->m_csTasks);
    if (const CStorageTask* record = self->FindTaskLocked(taskid)) {
      task = *record;
      bFound = true;
    }
  }
  if (!bFound) {
    SH_LOG(5, L"%s", L"ERROR_CHECK_BOOLEX:pTask");
    return E_FAIL;
  }
  if (event == TRANSFER_EVENT_PROGRESS) {
    if (arg) self->AddSpeedSample(&task, *static_cast<const double*>(arg));
    self->ApplySpeedLimits(taskid);
    return S_OK;
  }

  CComBSTR bstrState, bstrData;
  if (self->m_spTransportFile)
    self->m_spTransportFile->GetTaskState(taskid, &bstrState, nullptr, &bstrData, nullptr, nullptr, nullptr);
  const std::wstring strState = bstrState.str();
  const std::wstring strData = bstrData.str();
  if (strState == L"progress" && strData == L"100") {
    std::wstring strResult;
    const HRESULT hr = self->UploadLastStep(&task, static_cast<const wchar_t*>(arg), body, length, &strResult);
    if (hr != S_OK) {
      // The upload stays in tasklist.xml: the next PRIVATE login tries again.
      self->m_spTransportFile->SetTaskState(taskid, L"tasklaststepfailed", strResult.c_str(), L"");
      SH_LOG(4, L"%s", L"File Transport Has Finish, but the last Upload Step Failded.");
      self->ReportError(L"uploadlaststep");
    }
  }
  self->ReportTransfer(&task, true);
  self->RemoveTask(taskid);
  return S_OK;
}

HRESULT CTwStorage::UploadLastStep(CStorageTask* task, const wchar_t* url, const char* body, int length,
                                   std::wstring* result) {
  HRESULT hr = S_OK;
  {
    // From the check to the settling, one upload of the file at a time:
    // otherwise an earlier save could pass the check, wait on the server
    // while a later save registers, and then register its older bytes last.
    CDocumentLocks::Turn registerTurn(m_registerTurns, task->m_strFileId);
    // A later save of this file is already on the server: registering this
    // one would put older bytes over it.
    if (IsSupersededSave(task->m_strFileId, task->m_nSave)) {
      SH_LOG(4, L"Upload of '%s' not registered: a later save is on the server", task->m_strFileName.c_str());
      m_spTransportFile->SetTaskState(task->m_nTaskId, L"finish", L"superseded", task->m_strFileId.c_str());
      goto Exit0;
    }
    const int nCheck = CheckUploadVersion(task->m_strFileName.c_str(), task->m_strFileId.c_str());
    if (nCheck == -4) {
      m_spTransportFile->SetTaskState(task->m_nTaskId, L"fileversionconflict", nullptr, task->m_strFileId.c_str());
      ForgetSave(*task);
      goto Exit0;
    }
    // A check that could not be made is no conflict: the upload is kept and
    // tried again, never dropped.
    ERROR_CHECK_COM(nCheck == 0 ? S_OK : (nCheck < 0 ? nCheck : E_FAIL));

    const std::string strBody = body ? (length < 0 ? std::string(body) : std::string(body, length)) : std::string();
    const std::wstring strBodyText = Utf8ToWide(strBody);
    TiXmlDocument doc;
    ERROR_CHECK_BOOLEX_MSG(ParseXmlText(doc, strBody.data(), static_cast<int>(strBody.size()), TIXML_ENCODING_UTF8), 5,
                           strBodyText.c_str());
    TiXmlElement* pRoot = doc.FirstChildElement("Ro2dav");
    ERROR_CHECK_BOOLEX_MSG(pRoot, 5, strBodyText.c_str());
    TiXmlElement* pResult = pRoot->FirstChildElement("Result");
    ERROR_CHECK_BOOLEX_MSG(pResult && IsOk(pResult), 5, strBodyText.c_str());
    TiXmlElement* pSignature = pRoot->FirstChildElement("Signature");
    ERROR_CHECK_BOOLEX(pSignature);
    TiXmlElement* pStorage = pRoot->FirstChildElement("Storage");
    ERROR_CHECK_BOOLEX(pStorage);
    const std::wstring strSignature = TextOf(pSignature);
    const std::wstring strStorage = TextOf(pStorage);
    ERROR_CHECK_BOOLEX(!strSignature.empty());
    ERROR_CHECK_BOOLEX(!strStorage.empty());

    std::wstring strServer = url ? url : L"";
    const size_t nUploadEx = strServer.find(L"/uploadex/");
    if (nUploadEx != std::wstring::npos) strServer.resize(nUploadEx);

    const std::unique_ptr<CCurlHelper> request = GetApiRequest();
    CCurlHelper* helper = request.get();
    helper->AddPostField(L"username", task->m_strUserName.c_str());
    helper->AddPostField(L"filename", task->m_strFileName.c_str());
    helper->AddPostField(L"filesize", std::to_wstring(task->m_nFileSize).c_str());
    helper->AddPostField(L"originalsize", std::to_wstring(task->m_nOriginalSize).c_str());
    helper->AddPostField(L"md5", task->m_strMd5.c_str());
    helper->AddPostField(L"signature", strSignature.c_str());
    helper->AddPostField(L"storage", strStorage.c_str());
    helper->AddPostField(L"fileserver", strServer.c_str());
    if (!task->m_strParent.empty()) helper->AddPostField(L"parent", task->m_strParent.c_str());
    if (!task->m_strTags.empty()) helper->AddPostField(L"tags", task->m_strTags.c_str());
    if (!task->m_strDescription.empty()) helper->AddPostField(L"description", task->m_strDescription.c_str());
    helper->AddPostField(L"protection", L"YES");
    helper->AddPostField(L"sharing", L"PRIVATE");
    helper->AddPostField(L"publicpassword", StoragePublicPassword().c_str());
    helper->AddPostField(L"domain", L"NORMAL");
    hr = PostApiRequest(helper, (ServerRoot() + kFilesUploadPath).c_str(), nullptr, StorageApiTimeoutSeconds());
    ERROR_CHECK_COM(hr);

    TiXmlDocument reply;
    ERROR_CHECK_BOOLEX(ParseApiReply(helper, &reply));
    TiXmlElement* pReplyRoot = reply.FirstChildElement("Ro2dav");
    ERROR_CHECK_BOOLEX(pReplyRoot);
    TiXmlElement* pReplyResult = pReplyRoot->FirstChildElement("Result");
    ERROR_CHECK_BOOLEX(pReplyResult);
    if (result) *result = TextOf(pReplyResult);
    ERROR_CHECK_BOOLEX(IsOk(pReplyResult));

    std::wstring strNewId;
    RenameCacheFileToNewId(pReplyRoot, task, &strNewId);
    m_spTransportFile->SetTaskState(task->m_nTaskId, L"finish", nullptr, strNewId.c_str());
    hr = S_OK;
  }
Exit0:
  return hr;
}

HRESULT CTwStorage::RenameCacheFileToNewId(TiXmlElement* root, CStorageTask* task, std::wstring* newId) {
  HRESULT hr = S_OK;
  std::wstring strModified;
  {
    newId->clear();
    TiXmlElement* pxmlFiles = root->FirstChildElement("Files");
    ERROR_CHECK_BOOLEX(pxmlFiles);
    TiXmlElement* pxmlFile = pxmlFiles->FirstChildElement("File");
    ERROR_CHECK_BOOLEX(pxmlFile);
    TiXmlElement* pxmlId = pxmlFile->FirstChildElement("Id");
    ERROR_CHECK_BOOLEX(pxmlId);
    const char* szFileId = pxmlId->GetText();
    ERROR_CHECK_BOOLEX(szFileId);
    *newId = Utf8ToWide(szFileId);

    hr = QueryFileInfo(newId->c_str(), nullptr, &strModified, nullptr);
    ERROR_CHECK_COM(hr);
  }
Exit0:
  // The save is on the server whatever could be read of the reply.
  const HRESULT hrSettle = SettleRegisteredSave(*task, hr == S_OK ? *newId : std::wstring(), strModified);
  return hr == S_OK ? hrSettle : hr;
}

HRESULT CTwStorage::SettleRegisteredSave(const CStorageTask& task, const std::wstring& newId,
                                         const std::wstring& modified) {
  HRESULT hr = S_OK;
  CAutoLock lock(m_csTaskList);
  SaveMarks& marks = m_mapSaves[task.m_strFileId];
  if (marks.nRegistered < task.m_nSave) marks.nRegistered = task.m_nSave;
  const bool bLatest = marks.nWritten == task.m_nSave;
  if (!newId.empty() && m_spFileCache) {
    const std::wstring strOldName = MD5String(task.m_strFileId.c_str());
    const std::wstring strNewName = MD5String(newId.c_str());
    if (bLatest && strOldName != strNewName) {
      const std::wstring strOldFile = m_strCacheDir + strOldName;
      const std::wstring strNewFile = m_strCacheDir + strNewName;
      if (std::rename(NativePath(strOldFile).c_str(), NativePath(strNewFile).c_str()) == 0) {
        m_spFileCache->Remove(strOldName.c_str());
      } else {
        SH_LOG(5, L"%s", L"ERROR_CHECK_BOOLEX:::MoveFileExW(strOldFile, strNewFile, MOVEFILE_REPLACE_EXISTING)");
        hr = E_FAIL;
      }
    }
    // A later save's container that kept its name was made from this
    // version: it takes the new stamp too, or its own upload would see a
    // conflict with this one.
    if (hr == S_OK && (bLatest || strOldName == strNewName)) {
      hr = m_spFileCache->Add(strNewName.c_str(), task.m_strUserName.c_str(), modified.c_str());
      if (FAILED(hr)) SH_LOG(5, L"%s", L"ERROR_CHECK_COM:hr");
    }
  }
  ForgetSave(task);
  return hr;
}
