// Small value types that the tray's units share: the object base, method
// closures with equality (event handler references), and rectangles and
// points (right and bottom exclusive).
//
// A method closure is a pair (routine, object). Two closures are equal only
// when both halves are equal, which is what handler lists rely on to find
// and remove a registration. Bind one to a member function with
//   TNotifyEvent e = TNotifyEvent::Of<&TfrmTaskInfo::UpdateTasks>(this);
#pragma once

#include <cstdint>

class TObject {
 public:
  virtual ~TObject() = default;
};

// The untyped form of any closure, as handler lists store it: routine
// first, object second. Empty when both are null.
struct TMethod {
  void* Code = nullptr;
  void* Data = nullptr;
  bool Empty() const { return Code == nullptr && Data == nullptr; }
  friend bool operator==(const TMethod& a, const TMethod& b) { return a.Code == b.Code && a.Data == b.Data; }
};

template <class... Args>
struct TEvent {
  using Routine = void (*)(void* self, Args...);
  Routine Code = nullptr;
  void* Data = nullptr;

  explicit operator bool() const { return Code != nullptr; }
  void operator()(Args... args) const {
    if (Code) Code(Data, args...);
  }
  friend bool operator==(const TEvent& a, const TEvent& b) { return a.Code == b.Code && a.Data == b.Data; }

  // A closure over `Fn`, a member function of C taking Args, bound to obj.
  template <auto Fn, class C>
  static TEvent Of(C* obj) {
    TEvent e;
    e.Data = obj;
    e.Code = [](void* self, Args... args) { (static_cast<C*>(self)->*Fn)(args...); };
    return e;
  }
  // A closure over a free routine that receives `data` as its first argument.
  static TEvent Plain(Routine code, void* data = nullptr) {
    TEvent e;
    e.Code = code;
    e.Data = data;
    return e;
  }

  TMethod ToMethod() const { return TMethod{reinterpret_cast<void*>(Code), Data}; }
  static TEvent FromMethod(const TMethod& m) {
    TEvent e;
    e.Code = reinterpret_cast<Routine>(m.Code);
    e.Data = m.Data;
    return e;
  }
};

using TNotifyEvent = TEvent<TObject*>;

struct TPoint {
  int X = 0;
  int Y = 0;
  friend bool operator==(const TPoint&, const TPoint&) = default;
};

// Left and Top inside, Right and Bottom just outside: Width() is
// Right - Left.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool Contains(TPoint p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
  friend bool operator==(const TRect&, const TRect&) = default;
};
