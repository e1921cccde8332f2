/* The exports of libdravolk.so, the morvane event recorder. */
#ifndef DRAVOLK_DRAVOLK_H_
#define DRAVOLK_DRAVOLK_H_

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* DRAVOLK_DRAVOLK_H_ */
