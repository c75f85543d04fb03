#pragma once

#include <QObject>

#include <initializer_list>
#include <vector>

class QSocketNotifier;

namespace velmora::app
{

// Carries POSIX signals out of signal context onto the main thread through a self-pipe.
// Only one bridge may be installed at a time; the previous dispositions come back on destruction.
class SignalBridge : public QObject
{
    Q_OBJECT

public:
    explicit SignalBridge(std::initializer_list<int> signals, QObject* parent = nullptr);
    ~SignalBridge() override;
    SignalBridge(const SignalBridge&) = delete;
    SignalBridge& operator=(const SignalBridge&) = delete;

Q_SIGNALS:
    void signal_received(int number);

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
    std::vector<int> signals_;
};

} // namespace velmora::app
