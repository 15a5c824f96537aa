// The routes under /filecache/. Both always answer code "ok".
#include <string>

#include "filecache.h"
#include "skyhaven/skyhaven_hlp.h"

// Answers with the whole cache list. The entries are numbered from 0 in list order, so index 0 is
// the most recently used: two entries give filename0 to size0, then filename1 to size1.
HRESULT CFileCache::OnGetFileCacheList(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CFileCache*>(context);
  op->Write(nullptr);
  HRESULT hrResult = S_OK;
  CReplyBuilder reply(&hrResult);
  {
    // Held over both totals and the walk, so listcount, cachesizeused and the numbered entries
    // describe the same moment.
    CAutoLock lock(self->m_csList);
    reply.AddData(L"listcount", std::to_wstring(self->m_entries.size()).c_str());
    reply.AddData(L"cachesizeused", std::to_wstring(self->m_used).c_str());
    size_t i = 0;
    for (const CacheEntry& entry : self->m_entries) {
      const std::wstring strIndex = std::to_wstring(i++);
      // Written as they are: the list's readers take the texts unescaped.
      reply.AddData((L"filename" + strIndex).c_str(), entry.filename.c_str());
      reply.AddData((L"username" + strIndex).c_str(), entry.username.c_str());
      reply.AddData((L"lastmodified" + strIndex).c_str(), entry.lastmodified.c_str());
      reply.AddData((L"size" + strIndex).c_str(), std::to_wstring(entry.size).c_str());
    }
  }
  op->WriteData(reply.GetReply(), -1);
  return op->End();
}

HRESULT CFileCache::OnClear(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CFileCache*>(context);
  op->Write(nullptr);
  // The result is not passed on: hrResult is set to S_OK only afterwards. With TRUE, pinned files
  // and their entries stay, so the list may not be empty after an "ok".
  self->Clear(TRUE);
  HRESULT hrResult = S_OK;
  CReplyBuilder reply(&hrResult);
  op->WriteData(reply.GetReply(), -1);
  return op->End();
}
