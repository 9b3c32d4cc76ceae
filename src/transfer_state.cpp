// The process-wide state of the transfers, and the verdict on an option that
// the library was asked to take.
#include "transfer_state.h"

ReceiveMode receiveMode = ToMemory;
FILE* globalFH = nullptr;
char* manifestText = nullptr;
int32_t manifestLength = 0;
CURL* downloadHandle = nullptr;
CURLSH* connectionShare = nullptr;
int manifestServer = 0;
TransferStats transferStats;

bool takeOption(CURLcode code, const char* name, RefusedOption& refused) {
    if (code == CURLE_OK) return true;
    refused.name = name;
    refused.code = code;
    return false;
}

