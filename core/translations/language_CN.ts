<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>QClassRoomWidget</name>
    <message>
        <source>Bad</source>
        <translation>差</translation>
    </message>
    <message>
        <source>Do u want to quit the class room ?</source>
        <translation>是否退出课堂？</translation>
    </message>
    <message>
        <source>Good</source>
        <translation>良好</translation>
    </message>
    <message>
        <source>Normal</source>
        <translation>一般</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Abnormal</source>
        <translation>不正常</translation>
    </message>
    <message>
        <source>Click to play the audio</source>
        <translation>点击播放</translation>
    </message>
    <message>
        <source>Click to stop the audio</source>
        <translation>点击停止</translation>
    </message>
    <message>
        <source>Do you want to delete all ppt caches ?</source>
        <translation>是否删除所有PPT缓存？</translation>
    </message>
    <message>
        <source>Do you want to delete this PPT ?</source>
        <translation>是否删除该PPT？</translation>
    </message>
    <message>
        <source>Do you want to quit the platform ?</source>
        <translation>是否退出平台？</translation>
    </message>
    <message>
        <source>Enter</source>
        <translation>进入课堂</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>课程结束</translation>
    </message>
    <message>
        <source>Network test failed !</source>
        <translation>网络测试失败！</translation>
    </message>
    <message>
        <source>Normal  </source>
        <translation>正常</translation>
    </message>
    <message>
        <source>you has been ejected by system!</source>
        <translation>你已被系统弹出！</translation>
    </message>
</context>
<context>
    <name>KLClassRoomView</name>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Good</source>
        <translation>良好</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>帮助</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>隐藏</translation>
    </message>
    <message>
        <source>Tolvane Live Room</source>
        <translation>教室</translation>
    </message>
</context>
<context>
    <name>KLLessonListItem</name>
    <message>
        <source>BeiJing Time : </source>
        <translation>北京时间 : </translation>
    </message>
    <message>
        <source>Course Level:</source>
        <translation>课程等级：</translation>
    </message>
    <message>
        <source>Delete PPT</source>
        <translation>删除课件</translation>
    </message>
    <message>
        <source>Download PPT</source>
        <translation>下载课件</translation>
    </message>
    <message>
        <source>Local Time : </source>
        <translation>本地时间 : </translation>
    </message>
    <message>
        <source>Members:</source>
        <translation>课程成员：</translation>
    </message>
    <message>
        <source>Preview PPT</source>
        <translation>预览课件</translation>
    </message>
    <message>
        <source>Videos</source>
        <translation>录屏回放</translation>
    </message>
    <message>
        <source>Waiting</source>
        <translation>未开始</translation>
    </message>
</context>
<context>
    <name>KLLoginWidget</name>
    <message>
        <source>Email</source>
        <translation>账号</translation>
    </message>
    <message>
        <source>Forget ？</source>
        <translation>忘记密码？</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>登录</translation>
    </message>
    <message>
        <source>Login...</source>
        <translation>登录中...</translation>
    </message>
    <message>
        <source>Password not kept: no keyring</source>
        <translation>密码未保存：无密钥环</translation>
    </message>
    <message>
        <source>Remember</source>
        <translation>记住密码</translation>
    </message>
    <message>
        <source>password</source>
        <translation>密码</translation>
    </message>
    <message>
        <source>pls enter your account !</source>
        <translation>请输入账号！</translation>
    </message>
    <message>
        <source>pls enter your password !</source>
        <translation>请输入密码！</translation>
    </message>
</context>
<context>
    <name>KLMainWidget</name>
    <message>
        <source> Materials</source>
        <translation>课件</translation>
    </message>
    <message>
        <source> Settings</source>
        <translation> 设备检测</translation>
    </message>
    <message>
        <source>Clear Files</source>
        <translation>清理缓存</translation>
    </message>
    <message>
        <source>Lesson List</source>
        <translation>课程列表</translation>
    </message>
    <message>
        <source>Schedule</source>
        <translation>课表</translation>
    </message>
</context>
<context>
    <name>KLMessageBox</name>
    <message>
        <source>No</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>确认</translation>
    </message>
</context>
<context>
    <name>KLNetworkDisconnectView</name>
    <message>
        <source>Disconnected to media server or signal server，pls wait for resume！</source>
        <translation>已经和流媒体服务或信令服务断开连接，请等待恢复！</translation>
    </message>
</context>
<context>
    <name>KLTestMainWidget</name>
    <message>
        <source>After the test, the platform will restart automatically.
You can enter the classroom directly after the auto restart.
If you change any devices, please test again.</source>
        <translation>检测结束后检测结果将保存，如果没有异常出现你可以正常进入教室，如果你的设备有改动请再次进行设备检测。</translation>
    </message>
    <message>
        <source>Again</source>
        <translation>重来</translation>
    </message>
    <message>
        <source>Camera</source>
        <translation>摄像头</translation>
    </message>
    <message>
        <source>Can you hear the sound?</source>
        <translation>能否听到声音</translation>
    </message>
    <message>
        <source>Click to play the audio</source>
        <translation>点击播放</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>结束</translation>
    </message>
    <message>
        <source>Headphone</source>
        <translation>扬声器</translation>
    </message>
    <message>
        <source>Is the purple bar moving while you are speaking?</source>
        <translation>当你说话的时候进度条是否有跳动？</translation>
    </message>
    <message>
        <source>Microphone</source>
        <translation>麦克风</translation>
    </message>
    <message>
        <source>NO</source>
        <translation>否</translation>
    </message>
    <message>
        <source>Network Test</source>
        <translation>网络测试</translation>
    </message>
    <message>
        <source>Network Testing</source>
        <translation>正在测试网络</translation>
    </message>
    <message>
        <source>Normal</source>
        <translation>正常</translation>
    </message>
    <message>
        <source>Oops, No Network !</source>
        <translation>网络异常！</translation>
    </message>
    <message>
        <source>Please get your headset ready !</source>
        <translation>请准备好你的耳麦！</translation>
    </message>
    <message>
        <source>Please make sure your computer is connected to the cable or WiFi network </source>
        <translation>请确保你的电脑已经连接上网络！</translation>
    </message>
    <message>
        <source>Please say I am ready !</source>
        <translation>请说我已经准备好了！</translation>
    </message>
    <message>
        <source>Test Result</source>
        <translation>检测结果</translation>
    </message>
    <message>
        <source>Tips:</source>
        <translation>提示：</translation>
    </message>
    <message>
        <source>Try to Change capture mode,when can`t see camera picture</source>
        <translation>如果看不到图像，可以尝试切换采集模式,优先模式一、二！</translation>
    </message>
    <message>
        <source>YES</source>
        <translation>是</translation>
    </message>
</context>
<context>
    <name>KLToolTipView</name>
    <message>
        <source>Tips</source>
        <translation>提示</translation>
    </message>
</context>
<context>
    <name>KLVideoSetting</name>
    <message>
        <source>Camera</source>
        <translation>摄像头</translation>
    </message>
    <message>
        <source>Micro</source>
        <translation>麦克风</translation>
    </message>
    <message>
        <source>Player</source>
        <translation>扬声器</translation>
    </message>
    <message>
        <source>Setting</source>
        <translation>设备设置</translation>
    </message>
</context>
<context>
    <name>KLVideoViewDelegate</name>
    <message>
        <source>The class recording could not start.</source>
        <translation>课堂录制无法启动。</translation>
    </message>
</context>
<context>
    <name>QTestMainWidget</name>
    <message>
        <source>Device Check</source>
        <translation>设备检测</translation>
    </message>
</context>
</TS>
