/*
 * Keeps reference-counted objects alive as long as the context: Attach takes one reference per
 * call, and the destructor releases each, under one mutex.
 */
#include "game/vaxo/queryhandler.h"

namespace vaxo {

QueryContext::~QueryContext()
{
    std::lock_guard<std::mutex> hold(m_lock);
    for (IRefCounted* entry : m_entries)
        entry->Release();
    m_entries.clear();
}

void QueryContext::Attach(IRefCounted* object)
{
    std::lock_guard<std::mutex> hold(m_lock);
    object->AddRef();
    m_entries.push_back(object);
}

size_t QueryContext::Count()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_entries.size();
}

}  // namespace vaxo
