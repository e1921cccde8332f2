/* The exports of libsentrel.so, the morvane crash reporter. */
#ifndef SENTREL_SENTREL_H_
#define SENTREL_SENTREL_H_

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* SENTREL_SENTREL_H_ */
