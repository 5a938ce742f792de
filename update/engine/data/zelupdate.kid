; The update channels and servers of the Wareloom product (plain settings file).
[common]
SvrCount=1

[SvrType0]
SvrType=1
ShowBar=1
DescripId=
DescripName=Wareloom
CheckFile=wareloom
IndexName=wareloom
Verify=
Method=
TryType=1

[update]
c=1
server0=http://update.wareloom.invalid/
svrtype0=1
odds0=100
