# Reference log-mel values for GraniteCTCTest: the same framing, window and filterbank
# with a plain double-precision DFT instead of an FFT. Run with python3; prints the values
# that the test compares against.
import math, cmath
def mel_fb():
    edges=[700*(10**((2840.023046708319*j/81)/2595)-1) for j in range(82)]
    W=[[0.0]*80 for _ in range(257)]
    for m in range(257):
        f=m*8000/256
        for i in range(80):
            a=(f-edges[i])/(edges[i+1]-edges[i]); b=(edges[i+2]-f)/(edges[i+2]-edges[i+1])
            W[m][i]=max(0.0,min(a,b))
    return W
W=mel_fb()
win=[0.0]*512
for k in range(400): win[56+k]=0.5*(1-math.cos(2*math.pi*k/400))
tw=[cmath.exp(-2j*math.pi*k/512) for k in range(512)]
def feats(x):
    n=len(x)
    F=2*((n//160+1)//2)
    if n<(F-1)*160+1: x=x+[0.0]*((F-1)*160+1-n); n=len(x)
    p=[0.0]*(n+512)
    for i in range(n): p[256+i]=x[i]
    for j in range(1,257):
        p[256-j]=x[min(j,n-1)]; p[n+255+j]=x[max(n-1-j,0)]
    E=[]
    for k in range(F):
        fr=[p[k*160+t]*win[t] for t in range(512)]
        pw=[]
        for m in range(257):
            s=sum(fr[t]*tw[(m*t)%512] for t in range(512))
            pw.append(abs(s)**2)
        E.append([sum(pw[m]*W[m][i] for m in range(257)) for i in range(80)])
    L=[[math.log10(v) if v>1e-10 else -10.0 for v in r] for r in E]
    M=max(max(r) for r in L)
    L=[[max(v,M-8)*0.25+1 for v in r] for r in L]
    out=[]
    for l in range(F):
        d=[(L[min(l+1,F-1)][i]-L[max(l-1,0)][i])*0.5 for i in range(80)]
        out.append(L[l]+d)
    return out
tone=[0.5*math.sin(2*math.pi*1000*i/16000) for i in range(1600)]
f=feats(tone)
print("tone frames",len(f))
r=f[5]
best=max(range(80),key=lambda i:r[i]); print("best band",best)
for i in (0,20,27,28,29,40,79): print(i, repr(r[i]))
for i in (27,28): print("delta f1",i,repr(f[1][80+i]))
print("frame0 band28", repr(f[0][28]), "frame9 band28", repr(f[9][28]), "delta9 28", repr(f[9][80+28]))
short=[0.3*math.sin(0.1*i)+0.001*i for i in range(160)]
g=feats(short)
print("short frames",len(g))
for l in (0,1):
    for i in (0,5,40,79): print(l,i,repr(g[l][i]), repr(g[l][80+i]))
r0=f[0]; print("frame0 loudest", max(range(80),key=lambda i:r0[i]), repr(r0[27]), repr(r0[28]))
