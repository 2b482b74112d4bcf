// Trigger intake: start-up binding of the file adapter and the resource
// manager, and the resource manager's callback.
#pragma once

#include <cstdint>

#include "quorrmgr.h"
#include "threadprm.h"

struct EVENT_TRIGGER;

// 1 = bound and armed; 0 = failure (start-up goes on and reports it).
int InitAdapters();
// The resource manager's callback with the fired triggers.
extern "C" void LaunchAdapter(RMTRIGGERLIST* list);
// 1 = no pending request takes the trigger; 0 = *found is the request to
// join, or *duplicate is 1.
int NewQuorThreadParamEx(THREADPARAM** found, int watch, int card, const char* name, int isTrigger,
                         const char* wildText, uint32_t wildLength, int* duplicate);
int NewQuorThreadParam(THREADPARAM** found, int watch, int card, const char* name, int isTrigger);
// Spread the wildcard value over the request's card names: 1 done, 0 nothing
// done (no wildcard card, or the value refused).
int ResolveWildCardsEx(THREADPARAM* request, const EVENT_TRIGGER* watch, int card, const char* wildText,
                       uint32_t wildLength);
int ResolveWildCards(THREADPARAM* request, const EVENT_TRIGGER* watch, int card);
// 1 when text matches mask ('?' one character, '*' any run), else 0.
int MatchMask(const char* mask, const char* text);
int Asterisk(const char** mask, const char** text);

extern void* hvpiQ7FileLib;
extern void* lpfnJournalFileTrigger;
