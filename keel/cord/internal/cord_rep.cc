/*
 * Frees cord nodes, builds substring and flat nodes, and estimates their memory. Destroy is
 * reached from Unref with the last reference and picks the cleanup by tag; a substring passes its
 * own reference on to its child through Unref. The estimate walks the same links downwards and
 * adds up the sizes.
 */
#include "keel/cord/internal/cord_rep.h"

#include <cstdlib>
#include <string>

#include "keel/base/log_severity.h"
#include "keel/base/raw_logging.h"
#include "keel/cord/internal/cord_rep_btree.h"

namespace keel::cord_internal {

void CordRep::Destroy(CordRep* rep) {
  switch (rep->tag) {
    case BTREE:
      CordRepBtree::Destroy(rep->btree());
      return;
    case SUBSTRING: {
      // A substring's child is a flat or external node, so this ends here.
      CordRep* child = rep->substring()->child;
      delete rep->substring();
      CordRep::Unref(child);
      return;
    }
    case EXTERNAL:
      CordRepExternal::Delete(rep->external());
      return;
    default:
      CordRepFlat::Delete(rep->flat());
      return;
  }
}

CordRep* CordRepSubstring::Substring(CordRep* rep, size_t offset, size_t n) {
  if (offset == 0 && n == rep->length) return rep;
  if (rep->IsSubstring()) {
    // The child gets its own reference first, because dropping `rep` may destroy it and release
    // the child. Offsets add up: 5 into a substring starting at 10 is 15.
    CordRep* child = CordRep::Ref(rep->substring()->child);
    offset += rep->substring()->start;
    CordRep::Unref(rep);
    rep = child;
  }
  auto* sub = new CordRepSubstring;
  sub->length = n;
  sub->tag = SUBSTRING;
  sub->start = offset;
  sub->child = rep;
  return sub;
}

CordRepFlat* NewFlatCopy(std::string_view data, size_t extra) {
  CordRepFlat* flat = CordRepFlat::New(data.size() + extra);
  if (!data.empty()) std::memcpy(flat->Data(), data.data(), data.size());
  flat->length = data.size();
  return flat;
}

size_t GetEstimatedMemoryUsage(const CordRep* rep) {
  switch (rep->tag) {
    case SUBSTRING:
      return sizeof(CordRepSubstring) + GetEstimatedMemoryUsage(rep->substring()->child);
    case EXTERNAL:
      return rep->length + 40;
    case BTREE: {
      size_t total = sizeof(CordRepBtree);
      for (const CordRep* edge : rep->btree()->Edges()) total += GetEstimatedMemoryUsage(edge);
      return total;
    }
    case CRC:
      return 0;
    default:
      return rep->flat()->AllocatedSize();
  }
}

void FatalError(const char* file, int line, std::string_view text) {
  raw_log_internal::InternalLog(LogSeverity::kFatal, file, line, std::string(text));
  // The function is declared as not returning, so it aborts even if the log call comes back.
  std::abort();
}

}  // namespace keel::cord_internal
