#include "ProxyPlugin.h"
