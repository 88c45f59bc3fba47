// Holders of the projection package's records: each owns one record and frees it with the
// package's matching free function when it ends, on every path. The georeferencing
// derivation fills them; whoever made a holder reads the record while the holder lives.
#pragma once

#include "kprj.h"

/// The package's free function for each record type, chosen by overload.
inline void kprj_RecordFree(_kprj_MapProjectionExKtxt_TextU** record) {
    kprj_ProjectionFree(record);
}
inline void kprj_RecordFree(_kprj_MapInfoKtxt_TextU** record) {
    kprj_MapInfoFree(record);
}
inline void kprj_RecordFree(_kprj_ElevationInfoKtxt_TextU** record) {
    kprj_ElevationInfoFree(record);
}

/// Owns one record of type Record (null when made). Its destructor frees the record with the
/// matching free function, passing the address of the pointer, also when it is null.
template <class Record>
class LegacyHelperTemplate {
  public:
    LegacyHelperTemplate() = default;
    virtual ~LegacyHelperTemplate() { kprj_RecordFree(&record_); }

    LegacyHelperTemplate(const LegacyHelperTemplate&) = delete;
    LegacyHelperTemplate& operator=(const LegacyHelperTemplate&) = delete;

    /// The record, or null.
    Record* Get() const { return record_; }
    bool IsEmpty() const { return record_ == nullptr; }
    /// Takes over record, freeing the one held so far.
    void Reset(Record* record = nullptr) {
        if (record == record_) return;
        kprj_RecordFree(&record_);
        record_ = record;
    }
    /// Hands the record over to the caller, leaving the holder empty.
    Record* Release() {
        Record* record = record_;
        record_ = nullptr;
        return record;
    }

  private:
    Record* record_ = nullptr;
};

/// The holder of a map-information record.
class KprjMapInfoT : public LegacyHelperTemplate<_kprj_MapInfoKtxt_TextU> {};
